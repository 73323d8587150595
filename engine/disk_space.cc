/*
 * Turns free-space figures and a trial write into log lines, failure codes and status texts. Both
 * reporting functions go through spaceShortage, which yields a line only when free space is known
 * and too small; they differ in what they do with it. The write probe stands apart and does not
 * count a full disk as unwritable.
 */
#include "engine/disk_space.h"

#include <cerrno>
#include <cstring>

#include "engine/engine_sink.h"
#include "launcher/status.h"
#include "platform/file_io.h"
#include "platform/file_removal.h"
#include "platform/free_space.h"
#include "platform/process_id.h"
#include "platform/regular_file.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

std::optional<uint64_t> freeBytes(const std::string& path) { return platform::freeDiskBytes(path); }

std::string notEnoughSpaceLine(uint64_t needed, uint64_t available) {
  constexpr uint64_t kMegabyte = 1000 * 1000;
  // Needed rounds up and free rounds down, so a shortage shows as one: 1500000 needed with 1400000
  // free reads 2 MB and 1 MB.
  uint64_t neededMb = (needed + kMegabyte - 1) / kMegabyte;
  uint64_t freeMb = available / kMegabyte;
  return "not enough disk space: " + std::to_string(neededMb) + " MB needed, " + std::to_string(freeMb) +
         " MB free";
}

std::optional<std::string> spaceShortage(const std::string& path, uint64_t needed) {
  std::optional<uint64_t> available = freeBytes(path);
  // An unknown figure counts as no shortage, and exactly the needed amount is enough.
  if (!available || *available >= needed) return std::nullopt;
  return notEnoughSpaceLine(needed, *available);
}

// Swaps the caller's failure code when space is short; unlike reportIfShortOfSpace it sets no
// status.
int codeUnlessDiskFull(EngineSink& sink, int code, uint64_t needed) {
  std::optional<std::string> line = spaceShortage(platform::narrow(currentDirectory()), needed);
  if (!line) return code;
  sink.appendLogA(*line);
  return launcher::failure::kNotEnoughSpace;
}

bool reportIfShortOfSpace(EngineSink& sink, const std::string& path, uint64_t needed) {
  std::optional<std::string> line = spaceShortage(path, needed);
  if (!line) return false;
  sink.appendLogA(*line);
  sink.setStatus(launcher::failureStatus(launcher::failure::kNotEnoughSpace));
  return true;
}

std::optional<std::string> installationNotWritable() {
  createDirectories(workPath(L"launcher"));
  const std::string probe =
      platform::narrow(workPath(L"launcher/.write-probe-" + std::to_wstring(platform::currentProcessId())));
  platform::FileOpenMode mode = platform::kWriteReplacing;
  mode.refuseLink = true;
  mode.permissions = 0600;
  platform::RegularFile file = platform::openRegularFile(probe, mode);
  // The one byte is the literal's terminating NUL; creating an empty file would not prove that
  // data can be written.
  bool written = file && platform::writeAll(file.descriptor(), "", 1);
  // Taken before close and deleteFile, which can change errno.
  int error = file ? errno : file.systemError();
  std::string cause = file ? std::strerror(error) : file.cause();
  file.close();
  platform::deleteFile(probe);
  // A full disk is writable: whether its lack of room matters is for the
  // step that needs the room to say.
  if (written || platform::isOutOfSpace(error)) return std::nullopt;
  return "the installation folder cannot be written: " + platform::narrow(currentDirectory()) + ": " + cause;
}

std::wstring notWritableStatus() {
  return launcher::failureStatus(launcher::failure::kInstallationNotWritable);
}
