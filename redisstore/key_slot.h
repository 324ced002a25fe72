// The hash slot of a key in a Redis Cluster: CRC16 (the XMODEM variant:
// polynomial 0x1021, initial value 0, no reflection) of the key modulo
// 16384. When the key holds a hash tag, a "{...}" with at least one byte
// between the first "{" and the first "}" after it, only the tag is hashed,
// so that keys sharing a tag live in one slot.
// Written here rather than taken from a library: Debian's hiredis has no
// cluster support, and the function is a dozen lines of the wire protocol.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::redisstore {

inline constexpr uint16_t kSlotCount = 16384;

uint16_t Crc16Xmodem(std::string_view bytes);
uint16_t KeySlot(std::string_view key);

}  // namespace velkor::redisstore
