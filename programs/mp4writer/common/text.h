// Words as the program reads and writes them.
#pragma once

#include <string>

namespace cli {

// Lower case, for the words of options given in any case.
std::string lowerCase(std::string text);

// Seconds as a user writes them: "5", "2.5".
std::string secondsWritten(double seconds);

}  // namespace cli
