import itertools
import random
import types

from reference import tally_maker as ref
from run import Case

from qen.domain.crypto_layer import tally_maker as native

W = 1700000000000123
W20 = 17000000000001234567  # 20 digits: beyond a long long, so str() is taken


def fixed_sources():
    """Gives each module its own generator with the same seed, so that the native call and the
    Python call draw the same number and the results can be compared; for the clock-reading case
    the clock is a C-level callable returning a fixed float.  Both stand-ins cost about what
    random.randint and time.time cost, and the module reaches them the same way."""
    for module in (native, ref):
        module.random = random.Random(7)
        module.time = types.SimpleNamespace(time=itertools.repeat(1700000000.1234).__next__)


def cases():
    return [
        Case("generate_weight_parameter", native.generate_weight_parameter,
             ref.generate_weight_parameter, setup=fixed_sources),
        Case("generate_weight_parameter_with_timestamp", native.generate_weight_parameter_with_timestamp,
             ref.generate_weight_parameter_with_timestamp, (1700000000000,), setup=fixed_sources),
        Case("parse_weight_parameter, 16 digits", native.parse_weight_parameter,
             ref.parse_weight_parameter, (W,)),
        Case("parse_weight_parameter, 20 digits", native.parse_weight_parameter,
             ref.parse_weight_parameter, (W20,)),
        Case("get_weight_digit", native.get_weight_digit, ref.get_weight_digit, (W, 7)),
        Case("get_weight_digit_from_end", native.get_weight_digit_from_end,
             ref.get_weight_digit_from_end, (W, 2)),
        Case("get_weight_digit_from_end, 20 digits", native.get_weight_digit_from_end,
             ref.get_weight_digit_from_end, (W20, 2)),
        Case("validate_weight_parameter", native.validate_weight_parameter,
             ref.validate_weight_parameter, (W,)),
        Case("validate_weight_parameter, 20 digits", native.validate_weight_parameter,
             ref.validate_weight_parameter, (W20,)),
    ]
