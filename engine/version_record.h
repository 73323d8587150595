// The installation's patch level: the version record "launcher/version.cfg"
// (XML, one attribute) and the legacy binary file "launcher/update.2nd" that
// older installations carry. 0 means no usable version.
//
// Called by the patch cycle on the logic thread only; stateless.
#ifndef LAUNCHER_ENGINE_VERSION_RECORD_H
#define LAUNCHER_ENGINE_VERSION_RECORD_H

#include <cstdint>
#include <string>

// The version of "info.version.<xmlattr>.value", or 0 when the record is
// missing, not well-formed, refused by readBoundedXml (not a regular file,
// over kMaxXmlFileBytes, nested deeper than kMaxXmlDepth), or its value is
// not a 32-bit decimal integer.
int32_t readVersionRecord();

// From "launcher/update.2nd": the 2-byte little-endian value at offset 0, or,
// on a test installation (data/test.enc present), the signed 4-byte value at
// offset 2. Missing bytes read as zero; a missing file gives 0.
int32_t readLegacyVersion();

// Replaces the record with one holding version. The new record is written
// to a temporary file beside it and moved over the old one only once it is
// complete on disk, so a crash or a full disk leaves the old record intact.
// False when the record was not replaced, with the reason in error (when
// given): the patch cycle then stops, and the next start repeats the
// version.
bool writeVersionRecord(int32_t version, std::string* error = nullptr);

// The exact bytes writeVersionRecord stores (four CR LF lines).
std::string versionRecordText(int32_t version);

#endif  // LAUNCHER_ENGINE_VERSION_RECORD_H
