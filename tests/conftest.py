import sys
from pathlib import Path

# Lets tests import the plain Python twins as `reference.*` and `bits`.
sys.path.insert(0, str(Path(__file__).parent))
