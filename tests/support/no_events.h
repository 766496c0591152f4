// An event sink for tests that do not look at events.
#pragma once

#include <string_view>

#include "core/events.h"

namespace qm::test {

class NoEvents : public EventSink {
 public:
  void emit(std::string_view, Json) override {}
};

}  // namespace qm::test
