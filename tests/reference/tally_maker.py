import random
import time
from typing import Optional

from reference.binding import check_result

from qen.domain.crypto_layer.utils import safe_int


class WeightGenerationError(Exception):
    """权重参数生成异常"""


def generate_weight_parameter() -> int:
    try:
        timestamp_ms = int(time.time() * 1000)
        random_num = random.randint(100, 999)
        weight_str = f"{timestamp_ms}{random_num}"
        return check_result(safe_int(weight_str), int)  # tested inside the guard
    except Exception as e:
        raise WeightGenerationError(f"权重参数生成失败: {e}")


def generate_weight_parameter_with_timestamp(timestamp_ms: Optional[int] = None) -> int:
    try:
        if timestamp_ms is None:
            timestamp_ms = int(time.time() * 1000)
        random_num = random.randint(100, 999)
        weight_str = f"{timestamp_ms}{random_num}"
        return check_result(safe_int(weight_str), int)  # tested inside the guard
    except Exception as e:
        raise WeightGenerationError(f"权重参数生成失败: {e}")


def parse_weight_parameter(weight_param: int) -> dict:
    weight_str = str(weight_param)
    if len(weight_str) <= 3:
        raise WeightGenerationError("权重参数格式无效")
    random_num = safe_int(weight_str[-3:])
    timestamp_ms = safe_int(weight_str[:-3])
    return {"timestamp_ms": timestamp_ms, "random_num": random_num, "total_length": len(weight_str)}


def get_weight_digit(weight_param: int, position: int) -> int:
    weight_str = str(weight_param)
    if position < 1 or position > len(weight_str):
        raise WeightGenerationError(f"位置{position}超出权重参数长度范围")
    return safe_int(weight_str[position - 1])


def get_weight_digit_from_end(weight_param: int, position: int) -> int:
    weight_str = str(weight_param)
    if position < 1 or position > len(weight_str):
        raise WeightGenerationError(f"位置{position}超出权重参数长度范围")
    return safe_int(weight_str[len(weight_str) - position])


def validate_weight_parameter(weight_param: int) -> bool:
    if not isinstance(weight_param, int):
        return False
    if weight_param <= 0:
        return False
    # 16 to 20 decimal digits, judged on the value so that no int is too large for it
    return 10**15 <= weight_param < 10**20
