/*
 * Delivers finished reports from one background thread and offers a separate synchronous path for
 * crashes. submit() fills a locked queue; senderLoop() moves one record per pass to its private
 * list, posts the front one and, on failure, requeues, spools or drops it. The wake event paces
 * that loop: submissions, moves, requeues and a stop request set it. Destruction joins the thread
 * before touching the private list, which has no lock of its own.
 */
#include "report/report_log.h"

#include <chrono>

#include "platform/current_directory.h"
#include "report/report_settings.h"
#include "report/system_info.h"

namespace {

// Compared with <= before a move, so moves can bring the list to 10001 records; later ones wait in
// incoming_.
constexpr size_t kPendingLimit = 10000;
constexpr int kMaxAttempts = 3;
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr const wchar_t* kVerb = L"POST";
constexpr const wchar_t* kPath = L"api/logs/";
constexpr const wchar_t* kHeader = L"Content-Type: application/x-www-form-urlencoded";

bool postTo(const std::string& server, HttpRequestClient& client) {
  ReportTarget target;
  // An empty or malformed server counts as an undelivered post, without any network traffic, so a
  // queued record still uses up its attempts.
  if (!parseReportServer(server, target)) return false;
  return client.send(target.host, kVerb, kPath, kHeader, target.port);
}

// The process's client exists before the entry runs, as the design wants.
[[maybe_unused]] const bool kReportLogBuilt = (ReportLog::instance(), true);

}  // namespace

void ReportLog::WakeEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_one();
}

void ReportLog::WakeEvent::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

void ReportLog::WakeEvent::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a set() that came before the wait as well as spurious wake-ups; several
  // sets before one wait count as one.
  changed_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

ReportLog::ReportLog(std::string spoolPath, FieldMap& common, ServerSource server)
    : spoolPath_(std::move(spoolPath)), common_(common), server_(std::move(server)) {
  // Before the thread: libcurl set up on the sender while the process exits
  // would race with its own exit-time clean-up.
  HttpRequestClient::initLibrary();
  senderThread_ = std::thread([this] { senderLoop(); });
}

ReportLog& ReportLog::instance() {
  // Evaluating commonFields() here completes that map before the log is constructed, so it is
  // destroyed after the log, whose destructor still reads it while flushing.
  static ReportLog log(platform::currentDirectoryNarrow() + "/WCLogTmp.RPT", commonFields(),
                       [] { return reportSettings().server; });
  return log;
}

void ReportLog::submit(std::unique_ptr<ReportRecord> record) {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    incoming_.push_back(std::move(record));
    incomingCount_ = incoming_.size();
  }
  wakeEvent_.set();
}

void ReportLog::requestStop() {
  stopRequested_ = true;
  wakeEvent_.set();
}

void ReportLog::lockWithPump() {
  // The sender never blocks on the lock: it polls, so a producer holding it
  // for long cannot stall the sender's own bookkeeping.
  while (!queueLock_.try_lock()) std::this_thread::sleep_for(kLockPoll);
}

bool ReportLog::post(HttpRequestClient& client, const ReportRecord& record) {
  client.body = record.formBody(common_);
  return postTo(server_(), client);
}

void ReportLog::senderLoop() {
  if (senderStarted_.exchange(true)) return;
  HttpRequestClient client(false);
  while (!stopRequested_) {
    if (pending_.size() <= kPendingLimit && incomingCount_ > 0) {
      lockWithPump();
      if (!incoming_.empty()) {
        pending_.push_back(std::move(incoming_.front()));
        incoming_.pop_front();
        incomingCount_ = incoming_.size();
        // Signals itself so that the wait below returns at once: the signal that announced this
        // record may already have been consumed or reset.
        wakeEvent_.set();
      }
      queueLock_.unlock();
    }
    wakeEvent_.wait();
    if (!pending_.empty()) {
      std::unique_ptr<ReportRecord> record = std::move(pending_.front());
      pending_.pop_front();
      if (record != nullptr) {
        // Counted before the post, so failures at 1 and 2 requeue the record and the failure at 3
        // gives up.
        ++record->attempts;
        if (post(client, *record)) {
          wakeEvent_.reset();
        } else if (record->attempts >= kMaxAttempts) {
          if (record->recordType == 0) record->spool(spoolPath_, common_);
          wakeEvent_.reset();
        } else {
          // Goes to the back, so other pending records get their turn before the retry.
          pending_.push_back(std::move(record));
          wakeEvent_.set();
        }
      }
    }
  }
}

ReportLog::~ReportLog() {
  senderStarted_ = false;
  if (senderThread_.joinable()) {
    requestStop();
    senderThread_.join();
  }
  if (!pending_.empty()) {
    HttpRequestClient client(true);
    for (std::unique_ptr<ReportRecord>& record : pending_) {
      if (record != nullptr) post(client, *record);
    }
  }
  // Records still in `incoming` are dropped unsent with the queues.
}

std::unique_ptr<ReportRecord>& currentCrashRecord() {
  static std::unique_ptr<ReportRecord> record;
  return record;
}

bool sendNow(int processId) {
  HttpRequestClient client(false);
  std::unique_ptr<ReportRecord>& record = currentCrashRecord();
  if (record == nullptr) return false;
  ReportSettings settings = reportSettings();
  fillCommonFields(commonFields(), settings.nationCode);
  record->setDefaultFields();
  std::wstring memory;
  memoryText(memory, processId);
  record->addMemoryContexts(memory, ReportLog::instance().contextTexts());
  client.body = record->formBody(commonFields());
  if (!postTo(settings.server, client)) return false;  // the process is ending: kept, not spooled
  // The sender thread spools what it could not deliver; here the spool receives the delivered
  // record instead.
  record->spool(ReportLog::instance().spoolPath(), commonFields());
  record.reset();
  return true;
}
