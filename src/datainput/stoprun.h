// Internal consistency stops: a short diagnostic on stderr and a non-zero exit code.
#pragma once

#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

[[noreturn]] void STOPRUN(Job& job, std::string_view diagnostic);

}  // namespace korvane::datainput
