// A minimal protocol-buffer wire codec for the simulated peers, written by
// hand from the encoding rules: varints, length-delimited fields and nested
// messages. Field numbers come from the peers' own knowledge of the schema,
// never from the service's generated classes, so a schema mistake on either
// side makes a test fail instead of agreeing with itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace peers {

void put_varint(std::string* out, uint64_t v);

// Builds one message; fields are written in the order of the calls.
class ProtoWriter {
 public:
  ProtoWriter& u64(uint32_t field, uint64_t v);  // uint64, uint32
  ProtoWriter& i32(uint32_t field, int32_t v);   // int32: a negative value takes ten bytes
  ProtoWriter& bytes(uint32_t field, const std::string& v);  // bytes, string
  ProtoWriter& message(uint32_t field, const ProtoWriter& nested);
  const std::string& data() const { return data_; }

 private:
  void key(uint32_t field, uint32_t wire_type);
  std::string data_;
};

// One parsed message: every field in wire order. Fixed-width fields are kept
// as their value; groups are refused.
class ProtoMessage {
 public:
  struct Field {
    uint32_t number = 0;
    uint32_t wire_type = 0;
    uint64_t value = 0;  // varint and fixed-width fields
    std::string bytes;   // length-delimited fields
  };

  // false (and a reason in *why when given) for bytes that are no valid encoding.
  bool parse(const std::string& data, std::string* why = nullptr);

  bool has(uint32_t field) const { return find(field) != nullptr; }
  // The last occurrence wins, as for any singular field; def when absent.
  uint64_t u64(uint32_t field, uint64_t def = 0) const;
  int32_t i32(uint32_t field, int32_t def = 0) const;
  std::string str(uint32_t field, const std::string& def = std::string()) const;
  // Every occurrence of a repeated length-delimited field, in order.
  std::vector<std::string> all(uint32_t field) const;
  std::vector<ProtoMessage> all_messages(uint32_t field) const;
  // The wire type that the field arrived with; -1 when absent.
  int wire_type(uint32_t field) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  const Field* find(uint32_t field) const;
  std::vector<Field> fields_;
};

}  // namespace peers
