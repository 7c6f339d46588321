// libnop helpers shared by every reader and writer of serialised IR, artifacts and files:
// a bounded byte-buffer reader, a growing byte-vector writer and throwing wrappers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nop/base/utility.h>
#include <nop/serializer.h>
#include <nop/status.h>

#include "base/user_error.h"

namespace nyra {

// Reads from a byte range and fails every request for more bytes than are left. libnop calls
// Ensure() with the byte length of a string or integer blob before it allocates, and reads
// arrays element by element (each element consumes at least its prefix byte), so a short or
// lying input ends in ReadLimitReached instead of a huge allocation or a read past the end.
class BoundedBufferReader {
 public:
  BoundedBufferReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  nop::Status<void> Ensure(std::size_t size) const;
  nop::Status<void> Read(std::uint8_t* byte) { return Read(byte, byte + 1); }

  template <typename T, typename Enable = nop::EnableIfArithmetic<T>>
  nop::Status<void> Read(T* begin, T* end) {
    const std::size_t length = static_cast<std::size_t>(end - begin);
    if (length > remaining() / sizeof(T)) return nop::ErrorStatus::ReadLimitReached;
    const std::size_t bytes = length * sizeof(T);
    if (bytes != 0) std::memcpy(begin, data_ + index_, bytes);
    index_ += bytes;
    return {};
  }

  nop::Status<void> Skip(std::size_t padding_bytes);

  std::size_t remaining() const { return size_ - index_; }
  bool empty() const { return index_ == size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t index_ = 0;
};

// Appends to a byte vector.
class VectorWriter {
 public:
  nop::Status<void> Prepare(std::size_t size);
  nop::Status<void> Write(std::uint8_t byte);

  template <typename T, typename Enable = nop::EnableIfArithmetic<T>>
  nop::Status<void> Write(const T* begin, const T* end) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(begin);
    bytes_.insert(bytes_.end(), first, first + static_cast<std::size_t>(end - begin) * sizeof(T));
    return {};
  }

  nop::Status<void> Skip(std::size_t padding_bytes, std::uint8_t padding_value = 0x00);

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// libnop's message for `error`.
std::string NopErrorText(nop::ErrorStatus error);
// A bounded reader refuses reads past the end of its bytes (ReadLimitReached); a reader of a
// whole file reports that as libnop's stream readers report a file that ends early, as
// StreamError. Other errors stay.
nop::ErrorStatus AsEarlyEndOfStream(nop::ErrorStatus error);

// "Error: Deserialization: " (ThrowDeserializationError of user_error.h) with libnop's message.
[[noreturn]] void ThrowDeserializationError(nop::ErrorStatus error);
[[noreturn]] void ThrowSerializationError(nop::ErrorStatus error);

// The libnop encoding of `value`.
template <class T>
std::vector<std::uint8_t> NopSerialize(const T& value) {
  nop::Serializer<VectorWriter> serializer;
  auto status = serializer.Write(value);
  if (!status) ThrowSerializationError(status.error());
  return std::move(serializer.writer().bytes());
}

// Reads one T from the first bytes of data[0, n). Throws std::runtime_error
// "Error: Deserialization: " + libnop's message on malformed or short input.
template <class T>
T NopDeserialize(const std::uint8_t* data, std::size_t n) {
  nop::Deserializer<BoundedBufferReader> deserializer(data, n);
  T value{};
  auto status = deserializer.Read(&value);
  if (!status) ThrowDeserializationError(status.error());
  return value;
}

template <class T>
T NopDeserialize(const std::vector<std::uint8_t>& bytes) {
  return NopDeserialize<T>(bytes.data(), bytes.size());
}

}  // namespace nyra
