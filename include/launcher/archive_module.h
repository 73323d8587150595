// The archive module interface: the three exports through which the
// launcher has patch archives unpacked, and the records passed to them.
// docs/archive-module.md tells a third party how to write such a module.
//
// An archive module is a shared library named libQvMain.so exporting
// QvDllInitEx2, ExtractEx and Cancel with C linkage. The launcher calls
// QvDllInitEx2 once on the thread that builds its engine, ExtractEx on its
// logic thread (one call at a time), and Cancel once from the thread that
// shuts the engine down, possibly while ExtractEx is running. A launcher
// never calls an export that the module does not have: a module without
// Cancel is simply waited for at shutdown.
//
// The module may keep the callback table's address after QvDllInitEx2: the
// launcher keeps the table alive and unchanged until after its last call
// into the module. The ExtractRequest, its strings and its userData belong
// to the caller and are valid only during the ExtractEx call that receives
// them.
//
// Record layout: every record begins with its size field, which holds the
// record's sizeof on the platform it was built for (pointer-wide fields).
// Fields are never reordered; a module rejects a record whose size is smaller
// than the one it knows.
#ifndef LAUNCHER_ARCHIVE_MODULE_H
#define LAUNCHER_ARCHIVE_MODULE_H

#include <cstdint>

extern "C" {

// Full scale of the progress value passed to onExtractProgress.
#define ARCHIVE_PROGRESS_SCALE 100000u

// Twelve callbacks, in this order. Callback 3 receives in its sixth argument,
// and callback 6 in its third, the address of a 32-bit answer to be written
// (the launcher answers 1 and 0). Callback 9 reports extraction progress:
// the request's userData, a value the launcher ignores, and the progress of
// the archive in units of 1/100000 (0 to ARCHIVE_PROGRESS_SCALE), on the
// thread that called ExtractEx. A module never calls a null callback.
typedef void (*ArchiveCallback1)(intptr_t);
typedef void (*ArchiveCallback2)(intptr_t);
typedef void (*ArchiveCallback3)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, int32_t*);
typedef void (*ArchiveCallback4)(intptr_t, intptr_t, intptr_t);
typedef void (*ArchiveCallback5)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
typedef void (*ArchiveCallback6)(intptr_t, intptr_t, int32_t*);
typedef void (*ArchiveCallback7)(intptr_t, intptr_t, intptr_t, intptr_t);
typedef void (*ArchiveCallback8)(intptr_t, intptr_t, intptr_t, intptr_t);
typedef void (*ArchiveProgressCallback)(void* userData, intptr_t ignored, uint32_t progress);
typedef void (*ArchiveCallback10)(intptr_t, intptr_t, intptr_t);
typedef void (*ArchiveCallback11)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
typedef void (*ArchiveCallback12)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);

typedef struct ArchiveCallbacks {
  uint32_t size;  // sizeof(ArchiveCallbacks)
  ArchiveCallback1 callback1;
  ArchiveCallback2 callback2;
  ArchiveCallback3 callback3;
  ArchiveCallback4 callback4;
  ArchiveCallback5 callback5;
  ArchiveCallback6 callback6;
  ArchiveCallback7 callback7;
  ArchiveCallback8 callback8;
  ArchiveProgressCallback onExtractProgress;  // callback 9
  ArchiveCallback10 callback10;
  ArchiveCallback11 callback11;
  ArchiveCallback12 callback12;
} ArchiveCallbacks;

// One extraction. Strings are narrow, in the launcher's narrow encoding.
typedef struct ExtractRequest {
  uint32_t size;   // sizeof(ExtractRequest)
  void* userData;  // handed back as the first argument of callback 9
  const char* archivePath;
  const char* destination;  // an existing folder, no trailing separator
  const char* mask;         // file-name mask; "*.*" matches every name
  intptr_t reserved1;       // 0
  intptr_t reserved2;       // 0
} ExtractRequest;

// Results of QvDllInitEx2 and ExtractEx. 0 means success; every other value
// names the first reason the call stopped. Entries before the one that
// failed stay extracted; nothing after it is written.
#define ARCHIVE_OK 0
// Null request or table, size smaller than this header's sizeof, null
// archive path, destination or mask.
#define ARCHIVE_ERROR_BAD_REQUEST 1
// The archive file cannot be opened, or it is not in a format the module
// reads (an empty file included).
#define ARCHIVE_ERROR_OPEN 2
// A read, decode or checksum error inside the archive (corrupt or
// truncated data, or an entry whose data is longer or shorter than its
// header says), and a delta archive that breaks its format or whose patch
// does not decode to the result its manifest names (size and SHA-256); the
// target of that patch is left as it was.
#define ARCHIVE_ERROR_CORRUPT 3
// The destination is missing, or an entry could not be written there.
#define ARCHIVE_ERROR_WRITE 4
// An entry was refused: an absolute path, a ".." component, a path through
// a symbolic link, a symbolic or hard link leading outside the destination,
// a device node, FIFO or socket, a set-user-id or set-group-id mode, a
// name too long to be created, a sparse entry, or an archive that unpacks
// past the module's limit (a multiple of its own size; docs/archive-module.md).
#define ARCHIVE_ERROR_UNSAFE_ENTRY 5
// Cancel was called, during this call or before it (see Cancel).
#define ARCHIVE_ERROR_CANCELLED 6

// Keeps the callback table for every later ExtractEx and clears a pending
// Cancel (a new engine starts afresh). Returns ARCHIVE_OK, or
// ARCHIVE_ERROR_BAD_REQUEST for a null or too small table, in which case
// no callback is called until a valid table is given.
typedef int (*QvDllInitEx2Fn)(const ArchiveCallbacks* callbacks);

// Unpacks every entry whose file name (the last component of its path)
// matches the mask into the destination, overwriting what is there, with
// the entry's permission bits (executable bits included) and modification
// time. Mask: '*' matches any run of characters, '?' one character, letters
// match either case, and a mask ending in ".*" also matches names without a
// dot ("*.*" matches every name). Progress goes to callback 9: 0 first,
// then non-decreasing values from the share of the archive file consumed,
// and ARCHIVE_PROGRESS_SCALE last, only on success. Returns an ARCHIVE_
// code.
//
// A delta archive (launcher/delta_archive.h, docs/delta-patches.md) also
// carries patches, each applied only onto the exact base it was made from.
// A target whose current content does not match its patch's base (size and
// SHA-256), or that is missing, is not an error: the module leaves it as
// it is, goes on, and lists it in the text file <archivePath>.unpatched
// (the request's archive path with ".unpatched" appended): UTF-8, one line
// per target, "<target path relative to the destination, '/'
// separators>\n", written durably (temporary name, then rename) before
// ExtractEx returns ARCHIVE_OK. When every base matched, and for an archive
// without patches, the module removes a stale <archivePath>.unpatched and
// writes none. ARCHIVE_OK is returned in both cases; on any other result
// the list is neither written nor removed. A target that already holds the
// patch's result does not hold its base either: it is listed too.
typedef int (*ExtractExFn)(const ExtractRequest* request);

// Makes a running ExtractEx stop within one block of data and return
// ARCHIVE_ERROR_CANCELLED. Cancel latches: every ExtractEx that starts
// after it returns ARCHIVE_ERROR_CANCELLED at once, without touching the
// destination, until the next QvDllInitEx2. So the launcher's one call at
// shutdown also covers an extraction its logic thread starts a moment
// later. Safe from any thread, at any time.
typedef void (*CancelFn)(void);

int QvDllInitEx2(const ArchiveCallbacks* callbacks);
int ExtractEx(const ExtractRequest* request);
void Cancel(void);

}  // extern "C"

#endif  // LAUNCHER_ARCHIVE_MODULE_H
