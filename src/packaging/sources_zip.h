#pragma once
// Packing a sources folder into a package file quickly: the same members,
// in the same order, as ZipDirectory (packaging/zip_utils.h), with the
// compression spread over the processors.
//
// How: the folder is walked as ZipDirectory walks it. Files that gain
// nothing from deflate are stored: the names of kStoredExtensions, files
// whose content a quick sample shows to be incompressible (random or
// already compressed data), and files that deflate does not make smaller.
// The others are deflated at level 6 in 1 MiB chunks on every usable
// processor (each chunk primed with the 32 KiB before it, as pigz does) into
// a temporary archive, whose members are then copied as they are
// (ZipWriter::CopyRaw) into the package. The bytes written depend only on
// the files, never on the number of threads or their timing; memory stays
// bounded whatever the size of the files.

#include <memory>
#include <string>
#include <vector>

#include "base/progress.h"

namespace kavo {

// Writes the package `zip_file_name` from the tree under `dir` and returns
// what ZipDirectory returns (full paths of the files packed, relative paths
// of the folders packed as empty folder entries). `threads` 0: every usable
// processor. With `progress`, compression and writing are reported to it
// and its cancel stops with "Canceled by user". On any failure or cancel the
// target is left as it was and no temporary file stays.
std::vector<std::string> ZipSourcesFolder(const std::string& zip_file_name, const std::string& dir,
                                          const std::vector<std::string>& masks,
                                          const std::vector<std::string>& exact_paths,
                                          const std::shared_ptr<ProgressNotification>& progress = nullptr,
                                          unsigned threads = 0);

}  // namespace kavo
