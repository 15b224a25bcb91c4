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
    "samp11": (83.56, 8.05),
    "samp21": (96.59, 1.17),
    "samp23": (91.41, 4.28),
    "samp31": (97.40, 1.29),
    "samp41": (96.03, 1.99),
    "samp51": (94.80, 1.73),
    "samp53": (70.96, 2.60),
    "samp61": (89.95, 0.66),
}
MEAN_KAPPA, MEAN_TOTAL = 90.09, 2.72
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
