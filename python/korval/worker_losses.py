"""A scheduler plugin that counts the workers a survey loses while it runs:
a worker killed for its memory, or crashed, is restarted by its nanny under
a new address and its task runs again elsewhere, which the survey's results
alone would not show. Imported only where Dask distributed is."""

from typing import Any

from distributed.diagnostics.plugin import SchedulerPlugin


class WorkerLosses(SchedulerPlugin):
    """Counts the workers that leave the scheduler."""

    def __init__(self) -> None:
        self.lost = 0

    def remove_worker(self, scheduler: Any, worker: str, *, stimulus_id: str, **kwargs: Any) -> None:
        self.lost += 1


def workers_lost(name: str, dask_scheduler: Any = None) -> int:
    """Run on the scheduler: the count of the plugin registered as `name`,
    which it then removes."""
    plugin = dask_scheduler.plugins.pop(name, None)
    return 0 if plugin is None else plugin.lost
