#include "common/errors.h"

namespace veltra {

namespace {
// Shared so that a failure outliving its thread still has a count to decrement.
const std::shared_ptr<std::atomic<int>>& live_failures() {
  thread_local const auto count = std::make_shared<std::atomic<int>>(0);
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

bool internal_failure_in_flight() {
  return live_failures()->load() > 0;
}

}  // namespace veltra
