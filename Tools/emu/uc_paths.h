// Which paths the emulated chip takes through Unicorn's internals
// (uc_stores.cpp): its own stand-ins for two of the library's functions, or
// the library's own.
#pragma once

namespace kemu {

enum class UcPaths {
    Fast,                // the loaded library is 2.0.1 and has every function replaced
    PlainAsked,          // KORVEL_EMU_PLAIN=1
    PlainOtherVersion,   // uc_version() names another release (one warning)
    PlainMissingSymbols, // 2.0.1, but a function is not found in it (one warning)
};

// The rule, from uc_version()'s value, whether the library's three functions
// were found and KORVEL_EMU_PLAIN's value (null when unset).
UcPaths choose_uc_paths(unsigned version, bool symbols_found, const char *plain_env);

// This process's choice, made at the first call (before the first engine
// opens) and kept.
UcPaths uc_paths();

} // namespace kemu
