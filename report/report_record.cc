#include "report/report_record.h"

#include <cstdio>
#include <ctime>

#include "platform/file_bytes.h"
#include "platform/local_time.h"
#include "report/system_info.h"

namespace {

constexpr int32_t kMaxContexts = 8;

// The maps are unordered, so the pairs of one map come out in no fixed order.
void appendPairs(std::wstring& out, const FieldMap& map, const wchar_t* before, const wchar_t* between,
                 const wchar_t* after) {
  for (const auto& [key, value] : map) {
    out += before;
    out += key;
    out += between;
    out += value;
    out += after;
  }
}

}  // namespace

const wchar_t* recordTypeName(int32_t recordType) {
  return recordType == 0 ? L"WCLOG_LAUNCHER_RPT" : L"INVALID_TYPE";
}

std::wstring ReportRecord::formBody(const FieldMap& common) const {
  std::wstring body = L"LogType=";
  body += recordTypeName(recordType);
  if (!contextsOnly) {
    appendPairs(body, common, L"&", L"=", L"");
    appendPairs(body, fields, L"&", L"=", L"");
  }
  appendPairs(body, contexts, L"&", L"=", L"");
  return body;
}

// Leaves out the record type and takes no notice of contextsOnly, so the spool holds fields that a
// contexts-only body omits.
std::wstring ReportRecord::spoolText(const FieldMap& common) const {
  std::wstring text;
  appendPairs(text, common, L"", L"/", L"/");
  appendPairs(text, fields, L"", L"/", L"/");
  appendPairs(text, contexts, L"", L"/", L"/");
  return text;
}

void ReportRecord::addContext(const std::wstring& text) {
  // The eighth call creates Context8; the ninth counts to 9, is set back to 8, finds the key taken
  // and so appends to it.
  if (++contextCount > kMaxContexts) contextCount = kMaxContexts;
  std::wstring key = L"Context" + std::to_wstring(contextCount);
  auto [entry, inserted] = contexts.try_emplace(key, text);
  if (!inserted) entry->second += L"    " + text;
}

void ReportRecord::setDefaultFields() {
  const std::tm local = platform::localTimeNow();
  wchar_t time[32];
  std::swprintf(time, sizeof time / sizeof time[0], L"%04u-%02u-%02u %02u:%02u:%02u",
                static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
  fields[L"LogTime"] = time;
  for (const wchar_t* key : {L"SvrGroup", L"Channel", L"CharID", L"WID", L"DGID"}) fields[key] = L"-1";
  fields[L"Pos"] = L"INVALID";
}

void ReportRecord::addMemoryContexts(const std::wstring& memory, const ContextTexts& texts) {
  addContext(L"MemInfo = " + memory);
  addContext(L"LoadMesh = " + texts.loadMesh);
  addContext(L"MD5Item = " + texts.md5Item);
  addContext(L"LoadStuff = " + texts.loadStuff);
}

void ReportRecord::spool(const std::string& spoolPath, const FieldMap& common) const {
  // Appended at the end: every spooled record stays whole after the ones
  // before it. One write, so appenders in other processes do not interleave.
  platform::appendFileBytes(spoolPath, toUtf16le(spoolText(common)));
}

FieldMap& commonFields() {
  static FieldMap fields;
  return fields;
}

void fillCommonFields(FieldMap& common, const std::wstring& nationCode) {
  common.try_emplace(L"Version", L"-1");
  common.try_emplace(L"NationCode", nationCode);
  // Looked up first so that the system is asked only when the key is missing; try_emplace would
  // evaluate its argument either way.
  if (!common.contains(L"IPAddress")) common.emplace(L"IPAddress", localAddressText());
  if (!common.contains(L"OSInfo")) common.emplace(L"OSInfo", osInfoText());
}

std::string toUtf16le(const std::wstring& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  const auto unit = [&bytes](uint32_t value) {
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>((value >> 8) & 0xFF);
  };
  for (wchar_t w : text) {
    auto c = static_cast<uint32_t>(w);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      // U+1F600 becomes 0xF600 here: its upper bits, 0x3D, give the unit 0xD83D and its lower ten,
      // 0x200, give 0xDE00.
      c -= 0x10000;
      unit(0xD800 | (c >> 10));
      unit(0xDC00 | (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return bytes;
}
