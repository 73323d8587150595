// EngineSink: everything the engine reports while it works, and the few
// answers it needs: log lines, status words (launcher/status.h), progress of
// the current step and of the whole update, the step text, the download
// rate, the time the update still needs, whether transfers are paused,
// whether the game may be played, whether the player is ready for the
// update to begin, and the answers to shouldStop and askUser. The engine
// knows nothing of the UI module behind it; the shell's EngineSink
// implements this for the launcher, tests use the same or a recorder.
//
// It extends the torrent side's sink, so the engine's sink is what the
// torrent side is given.
//
// Called from the logic thread, the file-check threads, the archive
// module's progress callback and the torrent thread, possibly at once; an
// implementation must be thread-safe and must not block for long.
#ifndef LAUNCHER_ENGINE_ENGINE_SINK_H
#define LAUNCHER_ENGINE_ENGINE_SINK_H

#include <cstdint>
#include <string>

#include "torrent/torrent_sink.h"

class EngineSink : public TorrentSink {
 public:
  // A line of Unicode text; appendLogA takes the narrow encoding.
  virtual void appendLog(const std::wstring& line) = 0;
  // One of the status words, possibly with a detail.
  virtual void setStatus(const std::wstring& status) = 0;
  virtual void setTotalProgress(int64_t done, int64_t total) = 0;
  virtual void setStepText(const std::wstring& text) = 0;
  // 1 while the installation may be played, 0 while an update or check runs.
  virtual void setGameReady(int ready) = 0;
  // True once the update tasks may begin; the engine polls it.
  virtual bool isReady() = 0;
  // Nonzero means stop; the reasons are those of launcher/status.h.
  virtual int shouldStop(int reason) = 0;
  // kAskUserYes means yes; the questions are those of launcher/status.h.
  virtual int askUser(int question) = 0;
  // Seconds the whole update still needs (download and unpacking); -1 while
  // it cannot be estimated honestly (too little seen yet, or paused). At
  // most once a second.
  virtual void setTimeLeft(int64_t seconds) { (void)seconds; }
  // True from the moment transfers are paused until they resume.
  virtual void setPaused(bool paused) { (void)paused; }
};

#endif  // LAUNCHER_ENGINE_ENGINE_SINK_H
