// ReportLog: the process-wide report client. It owns the sender thread,
// which moves records from `incoming` to its work list `pending` and posts
// them to the report server (three posts at most; an undelivered record of
// type 0 is then spooled), the spool file path, and the exit flush, which
// stops the sender, posts every pending record once more and drops the
// records still incoming.
//
// instance() is built during static initialisation (report_log.cc forces
// it) and flushed during exit-time destruction. Tests build their own
// instances with a fixed target and spool path.
//
// Threads: submit() from any thread; the sender thread owned by the
// instance; the destructor on the thread that ends the process (or test).
// sendNow() runs on the thread that completes the crash record.
#ifndef LAUNCHER_REPORT_REPORT_LOG_H
#define LAUNCHER_REPORT_REPORT_LOG_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "report/http_request_client.h"
#include "report/report_record.h"

class ReportLog {
 public:
  // Gives the report server, "host" or "host:port" (empty: nothing is
  // posted); asked before every post.
  using ServerSource = std::function<std::string()>;

  ReportLog(std::string spoolPath, FieldMap& common, ServerSource server);
  // The exit flush.
  ~ReportLog();
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;

  // The process's client: spool file "WCLogTmp.RPT" in the current directory
  // at static initialisation, the process-wide common fields, the server of
  // reportSettings().
  static ReportLog& instance();

  // Appends a record at the back of `incoming` and wakes the sender.
  void submit(std::unique_ptr<ReportRecord> record);
  // Ends the sender after the pass it is in; the destructor does this too.
  void requestStop();

  const std::string& spoolPath() const { return spoolPath_; }
  const ContextTexts& contextTexts() const { return contextTexts_; }

 private:
  // Auto-reset event: wait() returns once per set() and clears it.
  class WakeEvent {
   public:
    void set();
    void reset();
    void wait();

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;  // guarded by mutex_
  };

  void senderLoop();
  void lockWithPump();
  bool post(HttpRequestClient& client, const ReportRecord& record);

  std::atomic<bool> senderStarted_{false};
  std::atomic<bool> stopRequested_{false};
  WakeEvent wakeEvent_;
  std::mutex queueLock_;
  std::deque<std::unique_ptr<ReportRecord>> incoming_;  // guarded by queueLock_
  std::atomic<size_t> incomingCount_{0};                // incoming_.size(), readable without the lock
  // The sender's work list; used by the sender thread only, and by the
  // destructor after that thread has ended.
  std::deque<std::unique_ptr<ReportRecord>> pending_;
  const std::string spoolPath_;
  FieldMap& common_;
  const ServerSource server_;
  const ContextTexts contextTexts_;  // nothing fills them: the contexts carry their labels only
  std::thread senderThread_;         // started last, joined by the destructor
};

// The record a crash report is building; null until a crash.
std::unique_ptr<ReportRecord>& currentCrashRecord();

// Completes the crash record (common fields, default fields, memory
// contexts with the figures of process `processId`, 0 for this one) and
// posts it once, on the calling thread, to the server of
// reportSettings(). Delivered: the record is spooled and released, true.
// Not delivered (or no server): the record is kept and not spooled, false.
bool sendNow(int processId = 0);

#endif  // LAUNCHER_REPORT_REPORT_LOG_H
