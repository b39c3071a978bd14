// The options of `encode` and of every command that writes, in one table: the parser
// reads it, and --help lists it (the man page and the completion are checked against
// that list).
#pragma once

#include <string>
#include <vector>

#include "commands/settings.h"

namespace cli {

// --help's two lists: the options of encode, and those of every command that writes.
enum class OptionGroup { Encode, Writing };

struct Option {
    const char* names;  // "--size", or "-q, --quiet" for two spellings
    std::string value;  // what the value looks like in --help; empty: the option takes none
    const char* help;   // --help's text, its lines split by '\n'
    OptionGroup group;
    // Takes the option's value (empty for one that takes none) as spelled by the user;
    // throws CliError(Usage) for a wrong one. Null for "--", which the parser handles.
    void (*apply)(EncodeOptions& options, const std::string& name, const std::string& value);
    bool helpBelow = false;  // the text is a list under the option, not beside it
};

const std::vector<Option>& optionTable();
// The option of that spelling, or null.
const Option* findOption(const std::string& name);
// One group's lines of --help.
std::string optionsHelp(OptionGroup group);

}  // namespace cli
