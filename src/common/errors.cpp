#include "common/errors.h"

namespace veltra {

namespace {
// This thread's count of live failures, made by its first failure or lock guard. Shared so that
// a failure outliving its thread still has a count to decrement.
std::shared_ptr<std::atomic<int>>& failure_count() {
  thread_local std::shared_ptr<std::atomic<int>> count;
  return count;
}
const std::shared_ptr<std::atomic<int>>& live_failures() {
  std::shared_ptr<std::atomic<int>>& count = failure_count();
  if (!count) count = std::make_shared<std::atomic<int>>(0);
  return count;
}
}  // namespace

InternalFailure::InternalFailure(std::string text, std::source_location where)
    : text_(std::move(text)), where_(where), owner_(live_failures()) {
  ++*owner_;
}

InternalFailure::InternalFailure(const InternalFailure& other)
    : text_(other.text_), where_(other.where_), owner_(live_failures()) {
  ++*owner_;
}

InternalFailure::~InternalFailure() {
  --*owner_;
}

void count_internal_failures() {
  live_failures();
}

bool internal_failure_in_flight() {
  const std::shared_ptr<std::atomic<int>>& count = failure_count();
  return count && count->load() > 0;
}

}  // namespace veltra
