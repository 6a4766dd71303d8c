// Reading and rewriting the file data store's INI files. Every read and
// every rewrite takes the file layer's lock on the file itself; a rewrite
// opens the file with O_NOFOLLOW, so a link planted at the path fails it.
#pragma once

#include <string>
#include <vector>

#include "zuvo_legacy/Util/File/ini_document.hpp"

namespace zuvo::legacy::backend::file {

/// The sections the write engine puts first, in this order.
const std::vector<std::string>& hostSectionSequence();

/// Parses an INI file in raw mode. With `foldCase` section names are
/// lower-cased too (inventory files); else they keep their case. A missing
/// file throws the system's file-not-found error.
IniDocument readIni(const std::string& path, bool foldCase = false);
/// Rewrites the file: the sections of `sequence` first, then the others in
/// name order; options in name order; an empty line after each section. A
/// section name, option name or value holding a line boundary of the reader
/// fails with BackendBadValueError before the file is touched.
void writeIni(const std::string& path, const IniDocument& doc, const std::vector<std::string>& sequence = {});

}  // namespace zuvo::legacy::backend::file
