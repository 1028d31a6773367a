#pragma once
// The item calls over packets in memory, with LumoConn's rules: a writer that packs its puts
// into 0xC8 packets as a connection would send them, and a reader over the bytes a peer sent.
// For the stream tests and the fuzz entry: no socket.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/LumoConn.h"

namespace lumo {

class PacketItemWriter final : public ItemWriter {
 public:
  void put_int(int32_t value) override;
  void put_int64(int64_t value) override;
  void put_double(double value) override;
  void put_byte(uint8_t value) override;
  void put_string(std::string_view text) override;
  int flush() override;
  // Every packet flushed so far, back to back.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void put_item(const void* data, size_t size);

  LumoPacket out_;
  bool pending_ = false;
  size_t length_ = 0;
  std::vector<uint8_t> bytes_;
};

class PacketItemReader final : public ItemReader {
 public:
  // bytes: packets back to back; what a cut-off packet leaves reads as a failed receive.
  explicit PacketItemReader(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  int32_t get_int() override;
  std::string get_string() override;
  [[nodiscard]] int get_int64(int64_t* value) override;
  [[nodiscard]] int get_double(double* value) override;
  [[nodiscard]] int get_byte(uint8_t* value) override;
  [[nodiscard]] int get_vector(std::vector<uint8_t>* bytes) override;
  // Every packet taken and every item read.
  bool at_end() const { return at_ == bytes_.size() && !in_.items_left(); }

 private:
  const LumoAttr& next_item();
  // The thrown errors of next_item returned, for the calls that return them.
  const LumoAttr* next_item(int* error);

  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
  LumoPacket in_;
};

}  // namespace lumo
