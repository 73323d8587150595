// ReportRecord: one report record, a set of named texts posted to the
// report server as a form body (key=value pairs joined by "&", nothing
// encoded) or written to the spool file as UTF-16LE "key/value/" runs.
// Also the process-wide common fields every record carries.
//
// A record belongs to one thread at a time: the thread that builds it, then
// the report sender or the crash reporter that takes it. The common fields
// map is used by the one thread that completes crash records (no lock).
#ifndef LAUNCHER_REPORT_REPORT_RECORD_H
#define LAUNCHER_REPORT_REPORT_RECORD_H

#include <cstdint>
#include <string>
#include <unordered_map>

using FieldMap = std::unordered_map<std::wstring, std::wstring>;

// The texts of the "LoadMesh = ", "MD5Item = " and "LoadStuff = " contexts.
struct ContextTexts {
  std::wstring loadMesh;
  std::wstring md5Item;
  std::wstring loadStuff;
};

struct ReportRecord {
  FieldMap contexts;          // Context1 to Context8
  FieldMap fields;            // "LogTime", "SvrGroup", ...
  int32_t recordType = 0;     // 0: the launcher's report kind
  int32_t attempts = 0;       // posts made by the sender thread
  int32_t contextCount = 0;   // contexts added, held at 8 at most
  bool contextsOnly = false;  // the body then carries only the type and the contexts

  // "LogType=<type name>", then (unless contextsOnly) "&key=value" for every
  // common field and every field, then for every context.
  std::wstring formBody(const FieldMap& common) const;
  // "key/value/" for every common field, field and context, in that order.
  std::wstring spoolText(const FieldMap& common) const;
  // Adds the text as the next of Context1 to Context7; from the eighth on,
  // every text is appended to Context8 after four spaces.
  void addContext(const std::wstring& text);
  // LogTime (local time now) and the fixed "-1"/"INVALID" fields.
  void setDefaultFields();
  // "MemInfo = " with the memory text, then the three context texts.
  void addMemoryContexts(const std::wstring& memory, const ContextTexts& texts);
  // Appends spoolText as UTF-16LE (no byte-order mark, no line end) at the
  // end of the file, creating it. Failures are silent.
  void spool(const std::string& spoolPath, const FieldMap& common) const;
};

// "WCLOG_LAUNCHER_RPT" for 0, "INVALID_TYPE" otherwise.
const wchar_t* recordTypeName(int32_t recordType);

// The process-wide common fields, empty until fillCommonFields.
FieldMap& commonFields();
// Inserts "Version", "NationCode", "IPAddress" and "OSInfo"; a key already
// present keeps its first value.
void fillCommonFields(FieldMap& common, const std::wstring& nationCode);

// Wide text as UTF-16LE bytes (characters above U+FFFF as surrogate pairs).
std::string toUtf16le(const std::wstring& text);

#endif  // LAUNCHER_REPORT_REPORT_RECORD_H
