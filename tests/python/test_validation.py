"""Malformed flat series batches are refused with ValueError before the kernel
reads them. Each call runs in a child interpreter: a batch that slips through
would make the kernel read or allocate out of bounds, and a crash there must
fail its own test only."""

import pytest

from conftest import UNIT_COEFFS as C, UNIT_EXPONENTS as E, UNIT_SHAPES as S, as_batch, biot_savart, call_in_child

INT32_MAX = 2**31 - 1

# name: (all_exponents, all_coeffs, shapes). The unit batch S (one source, one
# dl vector, one field point, dimension 1, two terms) with one fault each.
MALFORMED = {
    "empty shapes": (E, C, []),
    "shapes shorter than its header": (E, C, S[:3]),
    "header without its term counts": (E, C, S[:4]),
    "last term count missing": (E, C, S[:-1]),
    "negative n_source_points": (E, C, [-1] + S[1:]),
    "negative n_dl_vectors": ([0], [1], [0, -1, 1, 1, 0, 0, 0, 1, 0, 0]),
    "negative n_field_points": ([], [], [0, 0, -1, 1]),
    "negative dimension": ([], C, S[:3] + [-1] + S[4:]),
    "negative dimension, no terms": ([], [], [0, 0, 1, -1, 0, 0, 0]),
    # The counts still add up to the two terms given.
    "negative term count": (E, C, S[:4] + [-1] + S[5:12] + [1]),
    "most negative term count": (E, C, S[:4] + [-2**31] + S[5:]),
    # 4 + 3 * (2 * 715827883) is 6 modulo 2^32, the length given.
    "three times n_source_points above 2^31-1": ([], [], [715827883, 715827883, 0, 1, 0, 0]),
    # 3 * 1431655765 is -1 as an int32, so 4 - 1 entries would seem enough.
    "three times n_field_points above 2^31-1": ([], [], [0, 0, 1431655765, 1]),
    "n_field_points at its limit, shapes too short": ([], [], [0, 0, INT32_MAX // 3, 1, 0, 0, 0]),
    "fewer dl vectors than source points": (E, C, [2, 1, 1, 1] + [0] * 6 + S[7:]),
    "all_exponents one value short": (E[:1], C, S),
    "all_exponents short in dimension 2": ([0, 0, 0], C, S[:3] + [2] + S[4:]),
    "all_coeffs one value short": (E, C[:1], S),
    "no arrays behind the counts": ([], [], S),
    # Dimension 0: the counts 2^31-1, 2^31-1 and 2 add up to 2^32.
    "term counts adding up to 2^32": ([], [], [1, 1, 0, 0, INT32_MAX, INT32_MAX, 2, 0, 0, 0]),
    # 4 terms * dimension 2^30 = 2^32 exponent values.
    "terms times dimension 2^32": ([], [0] * 4, [1, 1, 0, 2**30, 4, 0, 0, 0, 0, 0]),
    # 2^34 terms (a multiple of 2^32) * dimension 2^30 = 2^64 exponent values.
    "terms times dimension 2^64": ([], [], [1, 1, 1, 2**30] + [INT32_MAX] * 8 + [8]),
}


@pytest.mark.parametrize("batch", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_batch_raises_value_error(batch):
    outcome, message = call_in_child(*batch)
    assert outcome == "ValueError", message
    assert message


# Well-formed batches at the edges of the checks, served normally (in this
# process: nothing in them is out of bounds).
WELL_FORMED = {
    "exact lengths": ((E, C, S), [1, 0, 1, 0]),
    "longer arrays": ((E + [5, 5], C + [2], S + [9, 9]), [1, 0, 1, 0]),
    "more dl vectors than source points": (([0], [1], [0, 1, 1, 1, 0, 0, 1, 0, 0, 0]), [1, 0, 0, 0]),
    "dimension 0": (([], C, S[:3] + [0] + S[4:]), [1, 0, 1, 0]),
    "only a header": (([], [], [0, 0, 0, 7]), [0]),
    "largest dimension, no terms": (([], [], [0, 0, 1, INT32_MAX, 0, 0, 0]), [1, 0, 0, 0]),
}


@pytest.mark.parametrize("batch, result_shapes", WELL_FORMED.values(), ids=WELL_FORMED.keys())
def test_well_formed_batch_at_the_edges_is_served(batch, result_shapes):
    result = biot_savart(*as_batch(*batch))
    assert result["shapes"].tolist() == result_shapes
    assert result["exponents"].shape == (len(result["coeffs"]), batch[2][3])
