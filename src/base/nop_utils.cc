// Bounded reader, vector writer and the error texts of libnop failures.
#include "base/nop_utils.h"

namespace nyra {

nop::Status<void> BoundedBufferReader::Ensure(std::size_t size) const {
  // Asking for exactly what is left passes: with 4 bytes remaining, 4 succeeds and 5 fails.
  if (size > remaining()) return nop::ErrorStatus::ReadLimitReached;
  return {};
}

nop::Status<void> BoundedBufferReader::Skip(std::size_t padding_bytes) {
  // Checked before the move, so a refused skip leaves index_ where it was; index_ must not pass
  // size_, or the unsigned remaining() would wrap.
  if (padding_bytes > remaining()) return nop::ErrorStatus::ReadLimitReached;
  index_ += padding_bytes;
  return {};
}

nop::Status<void> VectorWriter::Prepare(std::size_t size) {
  // Only capacity grows; the size stays, so later writes still append right after the existing
  // bytes.
  bytes_.reserve(bytes_.size() + size);
  return {};
}

nop::Status<void> VectorWriter::Write(std::uint8_t byte) {
  bytes_.push_back(byte);
  return {};
}

nop::Status<void> VectorWriter::Skip(std::size_t padding_bytes, std::uint8_t padding_value) {
  bytes_.insert(bytes_.end(), padding_bytes, padding_value);
  return {};
}

std::string NopErrorText(nop::ErrorStatus error) {
  return nop::Status<void>(error).GetErrorMessage();
}

nop::ErrorStatus AsEarlyEndOfStream(nop::ErrorStatus error) {
  return error == nop::ErrorStatus::ReadLimitReached ? nop::ErrorStatus::StreamError : error;
}

void ThrowDeserializationError(nop::ErrorStatus error) {
  // The string argument selects the overload from user_error.h, so this does not call itself.
  ThrowDeserializationError(NopErrorText(error));
}

void ThrowSerializationError(nop::ErrorStatus error) {
  throw std::runtime_error("Error: Serialization: " + NopErrorText(error));
}

}  // namespace nyra
