// What the launcher asks of an open descriptor of the C run time (as open,
// openBeneath and the engine's installation writes give them) beyond
// reading and writing it: what kind of file it is, blocking writes, and
// closing it. Used by the game start for the game client's log.
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_FILE_DESCRIPTOR_H
#define LAUNCHER_PLATFORM_FILE_DESCRIPTOR_H

namespace platform {

// True when fd is open on a regular file (on Windows a file on a disk, not
// a folder). False with error 0 for anything else (a FIFO, a device, a
// console), with the errno in error when the descriptor cannot be asked.
bool isRegularFile(int fd, int& error);

// Makes writes through fd wait instead of failing with EAGAIN (a file
// opened with O_NONBLOCK so that the open itself could not wait). Nothing
// to do on Windows, whose files have no such mode.
void setBlocking(int fd);

// Closes fd, keeping errno as it was.
void closeDescriptor(int fd);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FILE_DESCRIPTOR_H
