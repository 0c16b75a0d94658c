/*
 * Writes and reads protocol-buffer messages, with the varint as the common building block.
 * ProtoWriter appends keys and values to one string, so a nested message must be complete before
 * message() copies it into its parent. ProtoMessage::parse walks the bytes once into a flat list
 * of fields, and the getters search that list; nested messages stay plain bytes until all_messages
 * parses them.
 */
#include "tests/peers/common/peerproto.h"

namespace peers {

namespace {

constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kDelimited = 2;
constexpr uint32_t kFixed32 = 5;

// Collects seven bits per byte, lowest group first, until a byte has no top bit: 0xac 0x02 gives
// 0x2c + (2 << 7) = 300. Ten bytes are enough for 64 bits, so it fails when the input ends early
// or the tenth byte still announces another. *v is set only on success, but *pos moves on in both
// cases.
bool read_varint(const uint8_t* p, size_t size, size_t* pos, uint64_t* v) {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (*pos >= size) return false;
    const uint8_t b = p[(*pos)++];
    result |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      *v = result;
      return true;
    }
  }
  return false;
}

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

// The last group, below 0x80, is left to the push after the loop, so 0 still takes one byte.
void put_varint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void ProtoWriter::key(uint32_t field, uint32_t wire_type) {
  // Widened before the shift, so that no high bits of the field number are lost.
  put_varint(&data_, (static_cast<uint64_t>(field) << 3) | wire_type);
}

ProtoWriter& ProtoWriter::u64(uint32_t field, uint64_t v) {
  key(field, kVarint);
  put_varint(&data_, v);
  return *this;
}

ProtoWriter& ProtoWriter::i32(uint32_t field, int32_t v) {
  key(field, kVarint);
  // Going through int64_t sign-extends the value, which is what makes a negative one take ten
  // bytes.
  put_varint(&data_, static_cast<uint64_t>(static_cast<int64_t>(v)));
  return *this;
}

ProtoWriter& ProtoWriter::bytes(uint32_t field, const std::string& v) {
  key(field, kDelimited);
  put_varint(&data_, v.size());
  data_ += v;
  return *this;
}

ProtoWriter& ProtoWriter::message(uint32_t field, const ProtoWriter& nested) { return bytes(field, nested.data()); }

bool ProtoMessage::parse(const std::string& data, std::string* why) {
  // Cleared first, so one object can parse several times. After a failure it keeps the fields read
  // before the break.
  fields_.clear();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t size = data.size();
  size_t pos = 0;
  while (pos < size) {
    uint64_t k = 0;
    if (!read_varint(p, size, &pos, &k)) return fail(why, "bad key varint at " + std::to_string(pos));
    Field f;
    f.number = static_cast<uint32_t>(k >> 3);
    f.wire_type = static_cast<uint32_t>(k & 7);
    // The upper bound is tested on the 64-bit key because f.number is already cut to 32 bits: a k
    // >> 3 of 0x100000001 would otherwise pass as field 1.
    if (f.number == 0 || (k >> 3) > 0x1fffffff) return fail(why, "bad field number");
    switch (f.wire_type) {
      case kVarint:
        if (!read_varint(p, size, &pos, &f.value)) return fail(why, "bad varint of field " + std::to_string(f.number));
        break;
      case kFixed64:
      case kFixed32: {
        const size_t width = f.wire_type == kFixed64 ? 8 : 4;
        if (size - pos < width) return fail(why, "short fixed field " + std::to_string(f.number));
        // Lowest byte first, into a value that starts at 0; a 4-byte field leaves the upper half
        // zero.
        for (size_t i = 0; i < width; ++i) f.value |= static_cast<uint64_t>(p[pos + i]) << (8 * i);
        pos += width;
        break;
      }
      case kDelimited: {
        uint64_t len = 0;
        if (!read_varint(p, size, &pos, &len)) return fail(why, "bad length of field " + std::to_string(f.number));
        // Compared with the bytes left, since pos + len could wrap for a huge len. pos never
        // exceeds size, so the subtraction cannot.
        if (len > size - pos) return fail(why, "field " + std::to_string(f.number) + " runs past the message");
        f.bytes.assign(data, pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        break;
      }
      default:
        // Nothing here tells where a field of such a type ends, so the next key could not be found
        // and parsing has to stop.
        return fail(why, "wire type " + std::to_string(f.wire_type) + " of field " + std::to_string(f.number));
    }
    fields_.push_back(std::move(f));
  }
  return true;
}

const ProtoMessage::Field* ProtoMessage::find(uint32_t field) const {
  // The search runs through the whole list without stopping at a match; that is what makes the
  // last occurrence win.
  const Field* found = nullptr;
  for (const Field& f : fields_)
    if (f.number == field) found = &f;
  return found;
}

uint64_t ProtoMessage::u64(uint32_t field, uint64_t def) const {
  const Field* f = find(field);
  // def is for absent fields only: a length-delimited field under this number gives 0, as its
  // value is never set.
  return f ? f->value : def;
}

int32_t ProtoMessage::i32(uint32_t field, int32_t def) const {
  const Field* f = find(field);
  // An int32 travels sign-extended to 64 bits; its low 32 bits are the value.
  return f ? static_cast<int32_t>(static_cast<uint32_t>(f->value & 0xffffffffu)) : def;
}

std::string ProtoMessage::str(uint32_t field, const std::string& def) const {
  const Field* f = find(field);
  return f ? f->bytes : def;
}

std::vector<std::string> ProtoMessage::all(uint32_t field) const {
  std::vector<std::string> out;
  // An occurrence with another wire type still adds an entry, an empty string.
  for (const Field& f : fields_)
    if (f.number == field) out.push_back(f.bytes);
  return out;
}

std::vector<ProtoMessage> ProtoMessage::all_messages(uint32_t field) const {
  std::vector<ProtoMessage> out;
  for (const Field& f : fields_) {
    if (f.number != field) continue;
    ProtoMessage m;
    // Each occurrence adds an entry, even one whose bytes do not parse; that entry then holds the
    // fields before the break.
    m.parse(f.bytes);
    out.push_back(std::move(m));
  }
  return out;
}

int ProtoMessage::wire_type(uint32_t field) const {
  const Field* f = find(field);
  return f ? static_cast<int>(f->wire_type) : -1;
}

}  // namespace peers
