/*
 * Runs jobs on worker threads but reports them in the order they were added. Add queues a job and
 * blocks while the window is full, workers in Serve run it, and Flush reports and frees finished
 * jobs from the front. An idle worker also takes pieces of a range that Run splits up. One mutex
 * guards the queues and counters; jobs and pieces run with it released.
 */
#include "batch_window.h"

#include <algorithm>

#include "report.h"
#include "run_files.h"

namespace quorvel::cli {

void Window::Add(std::unique_ptr<Job> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (jobs_.size() >= capacity_) {
    // RunOne takes the mutex itself, so it must be released first. Finishing a job may empty a
    // slot, hence the recheck.
    if (help_ && !waiting_.empty()) {  // no worker: the caller does one
      Job* waiting = waiting_.front();
      waiting_.pop_front();
      ++running_;
      lock.unlock();
      RunOne(waiting);
      lock.lock();
      --running_;
      continue;
    }
    room_.wait(lock);
  }
  // jobs_ owns the job; waiting_ holds only this plain pointer, valid because Flush frees a job
  // only once it is done.
  Job* added = job.get();
  jobs_.push_back(std::move(job));
  if (added->plan.kind == Plan::Work) {
    waiting_.push_back(added);
    if (idle_ > 0) work_.notify_one();
  } else {
    added->done = true;
    Flush();
  }
}

void Window::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  work_.notify_all();
}

void Window::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!waiting_.empty()) {
      Job* job = waiting_.front();
      waiting_.pop_front();
      ++running_;
      lock.unlock();
      RunOne(job);
      lock.lock();
      if (--running_ == 0 && closed_ && waiting_.empty()) work_.notify_all();
      continue;
    }
    if (!shared_.empty()) {
      Shared* shared = shared_.front();
      // Counted under the lock, so Run cannot return and destroy its Shared while a helper uses
      // it.
      ++shared->helpers;
      lock.unlock();
      shared->pieces.Take();
      lock.lock();
      Retire(shared);
      if (--shared->helpers == 0) pieces_done_.notify_all();
      continue;
    }
    // A job still running may share pieces, so workers stay until the last one ends.
    if (closed_ && running_ == 0) return;
    ++idle_;
    idle_count_.store(idle_, std::memory_order_relaxed);
    work_.wait(lock);
    --idle_;
    idle_count_.store(idle_, std::memory_order_relaxed);
  }
}

void Window::Run(std::size_t count, Work work, void* context) {
  const std::size_t pieces = PieceCount(count, workers_);
  // The unlocked idle count is only a hint: if it is stale, the caller takes the pieces itself.
  if (pieces < 2 || idle_count_.load(std::memory_order_relaxed) == 0) {
    work(context, 0, count);
    return;
  }
  Shared shared(work, context, count, static_cast<unsigned>(pieces));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_.push_back(&shared);
    work_.notify_all();
  }
  shared.pieces.Take();
  std::unique_lock<std::mutex> lock(mutex_);
  Retire(&shared);
  // Every piece is taken; those the helpers took are done once they let
  // go of it.
  pieces_done_.wait(lock, [&] { return shared.helpers == 0; });
}

// Needs the mutex held. Caller and helpers may each get here, so an entry already removed is fine.
void Window::Retire(Shared* shared) {
  if (!shared->pieces.all_taken()) return;
  const auto at = std::find(shared_.begin(), shared_.end(), shared);
  if (at != shared_.end()) shared_.erase(at);
}

void Window::RunOne(Job* job) {
  run_job_(run_, *job);
  if (job->failed) tally_.files_failed.fetch_add(1);
  tally_.files_done.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  if (job->skipped) ++passed_.skipped;
  job->done = true;
  Flush();
}

void Window::Flush() {
  bool freed = false;
  // If the second of three jobs ends first, nothing is reported until the first is done; then both
  // go.
  while (!jobs_.empty() && jobs_.front()->done) {
    Job& job = *jobs_.front();
    switch (job.plan.kind) {
      // RunOne has already counted these.
      case Plan::Work:
        break;
      case Plan::Skip:
        ++passed_.skipped;
        tally_.files_done.fetch_add(1);
        job.messages += "quorvel: " + job.plan.message + "\n";
        break;
      case Plan::Existing:
        ++passed_.existing;
        tally_.files_done.fetch_add(1);
        if (run_.command.verbose) job.messages += "quorvel: " + job.plan.message + "\n";
        break;
      case Plan::PassOver:
        ++(job.found.kind == Found::Link ? passed_.links : passed_.passed_over);
        if (run_.command.verbose) job.messages += "quorvel: " + job.plan.message + "\n";
        break;
      case Plan::Fail:
        tally_.files_failed.fetch_add(1);
        tally_.files_done.fetch_add(1);
        job.messages += "quorvel: " + job.plan.message + "\n";
        break;
    }
    if (job.held && run_.files != nullptr) {
      run_.files->Release(job.plan.destination, job.replaced ? &*job.replaced : nullptr);
    }
    WriteMessages(job.messages);
    jobs_.pop_front();
    freed = true;
  }
  if (freed) {
    tally_.Show();
    room_.notify_all();
  }
}

}  // namespace quorvel::cli
