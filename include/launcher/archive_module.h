// The archive module interface: the three exports through which the
// launcher has patch archives unpacked, and the records passed to them.
//
// An archive module is a shared library named libQvMain.so exporting
// QvDllInitEx2, ExtractEx and Cancel with C linkage. The launcher calls
// QvDllInitEx2 once on the thread that builds its engine, ExtractEx on its
// logic thread, and Cancel from the thread that shuts the engine down, while
// ExtractEx may be running. The module may keep the callback table's address
// after QvDllInitEx2: the launcher keeps the table alive until it exits.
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
// and callback 6 in its third, the address of a 32-bit answer to be written.
// Callback 9 reports extraction progress: the request's userData, a value the
// launcher ignores, and the progress of the archive in units of 1/100000
// (0 to ARCHIVE_PROGRESS_SCALE). A module never calls a null callback.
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
  uint32_t size;           // sizeof(ExtractRequest)
  void* userData;          // handed back as the first argument of callback 9
  const char* archivePath;
  const char* destination; // folder, no trailing separator
  const char* mask;        // file-name mask; "*.*" matches every name
  intptr_t reserved1;      // 0
  intptr_t reserved2;      // 0
} ExtractRequest;

// Results of ExtractEx. 0 means every matching entry was extracted.
#define ARCHIVE_OK 0
#define ARCHIVE_ERROR_BAD_REQUEST 1     // null request, wrong size, missing path
#define ARCHIVE_ERROR_OPEN 2            // the archive cannot be opened or is not an archive
#define ARCHIVE_ERROR_CORRUPT 3         // a read or decode error inside the archive
#define ARCHIVE_ERROR_WRITE 4           // an entry could not be written
#define ARCHIVE_ERROR_UNSAFE_ENTRY 5    // an entry would land outside the destination, or is a device, FIFO or set-id file
#define ARCHIVE_ERROR_CANCELLED 6       // Cancel was called

// Keeps the callback table; returns 0.
typedef int (*QvDllInitEx2Fn)(const ArchiveCallbacks* callbacks);
// Unpacks every entry whose name matches the mask; returns an ARCHIVE_ code.
typedef int (*ExtractExFn)(const ExtractRequest* request);
// Makes a running ExtractEx return soon with ARCHIVE_ERROR_CANCELLED.
typedef void (*CancelFn)(void);

int QvDllInitEx2(const ArchiveCallbacks* callbacks);
int ExtractEx(const ExtractRequest* request);
void Cancel(void);

}  // extern "C"

#endif  // LAUNCHER_ARCHIVE_MODULE_H
