// Fuzz target: the installation's patch level, the version record
// "launcher/version.cfg" (readVersionRecord) and the legacy binary file
// "launcher/update.2nd" (readLegacyVersion), both on the same bytes. Both
// read from the current directory, which is the scratch folder for the
// whole run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/version_record.h"
#include "fuzz/fuzz_support.h"

namespace {

// The little-endian value of count bytes at offset, missing bytes as zero.
uint32_t littleEndian(const uint8_t* data, size_t size, size_t offset, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (offset + i < size) value |= uint32_t{data[offset + i]} << (8 * i);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchFolder();

  fuzz::writeFile("launcher/version.cfg", data, size);
  const int32_t version = readVersionRecord();
  // Whatever was read, the record the launcher writes for it reads back.
  if (writeVersionRecord(version)) FUZZ_CHECK(readVersionRecord() == version);

  fuzz::writeFile("launcher/update.2nd", data, size);
  fuzz::removeFile("data/test.enc");
  FUZZ_CHECK(readLegacyVersion() == static_cast<int32_t>(littleEndian(data, size, 0, 2)));
  fuzz::writeFile("data/test.enc", "");
  FUZZ_CHECK(readLegacyVersion() == static_cast<int32_t>(littleEndian(data, size, 2, 4)));
  return 0;
}
