// Any bytes as a NetFlow v5 datagram: the decoder stays inside them, and every whole record
// it takes encodes back to its own bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/engine/netflow/v5/NetflowV5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nfv5::Header h = nfv5::decode_header(data, size);
  if (*nfv5::decode_error_text(h.error) == '\0' || h.valid != (h.error == nfv5::DecodeError::kNone)) abort();
  if (!h.valid) {
    if (h.announced != 0 || h.complete != 0) abort();
    return 0;
  }
  const size_t whole = (size - nfv5::kHeaderSize) / nfv5::kRecordSize;
  if (h.complete > h.announced || h.complete > whole) abort();
  if (h.complete != h.announced && h.complete != whole) abort();
  for (size_t i = 0; i < h.complete; ++i) {
    FlowRecord r;
    if (!nfv5::decode_record(data, size, i, &r)) abort();
    uint8_t again[nfv5::kRecordSize];
    nfv5::encode_record(r, again);
    if (std::memcmp(again, data + nfv5::kHeaderSize + i * nfv5::kRecordSize, nfv5::kRecordSize) != 0) abort();
  }
  FlowRecord r;
  if (nfv5::decode_record(data, size, whole, &r)) abort();
  return 0;
}
