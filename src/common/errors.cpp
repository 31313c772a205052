#include "common/errors.h"

namespace veltra {

namespace {
thread_local int t_live_failures = 0;
}

InternalFailure::InternalFailure(std::string text, std::source_location where)
    : text_(std::move(text)), where_(where) {
  ++t_live_failures;
}

InternalFailure::InternalFailure(const InternalFailure& other)
    : text_(other.text_), where_(other.where_) {
  ++t_live_failures;
}

InternalFailure::~InternalFailure() { --t_live_failures; }

bool internal_failure_in_flight() { return t_live_failures > 0; }

}  // namespace veltra
