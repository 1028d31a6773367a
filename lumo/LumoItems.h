#pragma once
// The data-item calls a stream's readers and writers make, apart from the connection, so a
// test or a fuzz entry runs them over packets in memory. LumoConn implements both.
// Errors are thrown as an int, as LumoConn's item calls throw them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

class ItemReader {
 public:
  // ENOENT no item left, EINVAL an int that is not 4 bytes or a broken receive, EBADMSG the
  // next packet is not 0xC8.
  virtual int32_t get_int() = 0;
  virtual std::string get_string() = 0;
  // These return the error instead (0 success) and leave the value as it was on a failure.
  // An 8-byte item is the high 32-bit word first; a double its IEEE-754 bits; a byte 1 byte.
  [[nodiscard]] virtual int get_int64(int64_t* value) = 0;
  [[nodiscard]] virtual int get_double(double* value) = 0;
  [[nodiscard]] virtual int get_byte(uint8_t* value) = 0;
  [[nodiscard]] virtual int get_vector(std::vector<uint8_t>* bytes) = 0;

 protected:
  ~ItemReader() = default;
};

class ItemWriter {
 public:
  // EINVAL an item over kMaxItem (nothing added), EPIPE a flush they started failed.
  virtual void put_int(int32_t value) = 0;
  virtual void put_int64(int64_t value) = 0;
  virtual void put_double(double value) = 0;
  virtual void put_byte(uint8_t value) = 0;
  virtual void put_string(std::string_view text) = 0;
  // Sends what was put as one packet: 0, ENOMEM when too long (dropped); throws EPIPE.
  virtual int flush() = 0;

 protected:
  ~ItemWriter() = default;
};

// The returning calls, throwing their error as get_int does: a stream's reader stops at a short
// or wrong-size item instead of reading on out of step.
inline int64_t take_int64(ItemReader& r) {
  int64_t v = 0;
  if (const int rc = r.get_int64(&v)) throw int{rc};
  return v;
}
inline double take_double(ItemReader& r) {
  double v = 0;
  if (const int rc = r.get_double(&v)) throw int{rc};
  return v;
}
inline uint8_t take_byte(ItemReader& r) {
  uint8_t v = 0;
  if (const int rc = r.get_byte(&v)) throw int{rc};
  return v;
}
inline std::vector<uint8_t> take_vector(ItemReader& r) {
  std::vector<uint8_t> v;
  if (const int rc = r.get_vector(&v)) throw int{rc};
  return v;
}

}  // namespace lumo
