/*
 * Lower-cases words byte by byte and prints seconds without needless zeros.
 */
#include "common/text.h"

#include <cctype>
#include <cstdio>

namespace cli {

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string secondsWritten(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    // The point stops the loop: "10.000" becomes "10." and then "10", "2.500" becomes "2.5".
    std::string written = text;
    while (written.back() == '0') written.pop_back();
    if (written.back() == '.') written.pop_back();
    return written;
}

}  // namespace cli
