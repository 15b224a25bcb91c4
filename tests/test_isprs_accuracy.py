"""The accuracy on the ISPRS reference samples (Sithole and Vosselman 2004)
with the default parameters, as a regression floor just under what the
classifier reaches: a change to the method that loses accuracy on any sample
fails here. Read in place from ../shared/data/isprs (bench.ground_accuracy);
skipped when absent."""

import numpy as np
import pytest

import korval
from bench.ground_accuracy import SAMPLES, isprs_sample, missing_data

# Reached (per cent): kappa and total error per sample, then the means.
REACHED = {
    "samp11": (81.69, 8.97),
    "samp21": (95.64, 1.50),
    "samp23": (91.12, 4.43),
    "samp31": (97.77, 1.11),
    "samp41": (94.71, 2.64),
    "samp51": (95.03, 1.66),
    "samp53": (67.11, 3.12),
    "samp61": (88.89, 0.74),
}
MEAN_KAPPA, MEAN_TOTAL = 89.00, 3.02
SLACK = 0.25  # percentage points: floors just under what is reached


@pytest.fixture(scope="module")
def accuracies():
    problem = missing_data()
    if problem:
        pytest.skip(problem)
    found = {}
    for name in SAMPLES:
        sample = isprs_sample(name)
        found[name] = korval.Accuracy.of(korval.classify_ground(sample.x, sample.y, sample.z), sample.ground)
    return found


@pytest.mark.parametrize("name", SAMPLES)
def test_each_sample_keeps_its_accuracy(accuracies, name):
    kappa, total = REACHED[name]
    assert 100 * accuracies[name].kappa >= kappa - SLACK
    assert 100 * accuracies[name].total_error <= total + SLACK


def test_the_means_keep_their_accuracy(accuracies):
    assert 100 * np.mean([a.kappa for a in accuracies.values()]) >= MEAN_KAPPA - SLACK
    assert 100 * np.mean([a.total_error for a in accuracies.values()]) <= MEAN_TOTAL + SLACK
