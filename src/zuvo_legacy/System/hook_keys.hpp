// The one table of hooked operations: for each key the arguments in order,
// those a pre_ hook may replace, whether a post_ hook may replace the
// result, whether error_ hooks get a partial result, and the argument
// before which the error stands in the error_ argument list (empty: last).
//
// "harddisk" and "progressSubject" are object arguments (HookArgs holds them
// beside the values); every other argument is a Value.
#pragma once

// X(key, arguments, replaced by pre_, post_ returns, error_ gets partial, error before)
#define ZUVO_SYSTEM_SPECIFIC_HOOK_KEYS(X)                                                                            \
  X(reboot, "wait", "wait", false, false, "")                                                                        \
  X(halt, "wait", "wait", false, false, "")                                                                          \
  X(Harddisk_deletePartitionTable, "harddisk", "", false, false, "")                                                 \
  X(Harddisk_writePartitionTable, "harddisk", "", false, false, "")                                                  \
  X(Harddisk_readPartitionTable, "harddisk", "", false, false, "")                                                   \
  X(Harddisk_setPartitionBootable, "harddisk partition bootable", "partition bootable", false, false, "")            \
  X(Harddisk_setPartitionId, "harddisk partition id", "partition id", false, false, "")                              \
  X(Harddisk_readMasterBootRecord, "harddisk", "", true, false, "")                                                  \
  X(Harddisk_writeMasterBootRecord, "harddisk system", "system", false, false, "")                                   \
  X(Harddisk_readPartitionBootRecord, "harddisk partition", "partition", true, false, "")                            \
  X(Harddisk_writePartitionBootRecord, "harddisk partition fsType", "partition fsType", false, false, "")            \
  X(Harddisk_setNTFSPartitionStartSector, "harddisk partition sector", "partition sector", false, false, "")         \
  X(Harddisk_createPartition, "harddisk start end fs type boot lba", "start end fs type boot lba", false, false, "") \
  X(Harddisk_deletePartition, "harddisk partition", "partition", false, false, "")                                   \
  X(Harddisk_mountPartition, "harddisk partition mountpoint options", "partition mountpoint options", false, false,  \
    "options")                                                                                                       \
  X(Harddisk_umountPartition, "harddisk partition", "partition", false, false, "")                                   \
  X(Harddisk_createFilesystem, "harddisk partition fs", "partition fs", false, false, "")                            \
  X(Harddisk_resizeFilesystem, "harddisk partition size fs", "partition size fs", false, false, "")                  \
  X(Harddisk_shred, "harddisk partition iterations progressSubject", "partition iterations progressSubject", false,   \
    false, "")                                                                                                       \
  X(Harddisk_fill, "harddisk partition infile progressSubject", "partition infile progressSubject", false, false, "") \
  X(Harddisk_saveImage, "harddisk partition imageFile progressSubject", "partition imageFile progressSubject", false, \
    false, "")                                                                                                       \
  X(Harddisk_restoreImage, "harddisk partition imageFile progressSubject", "partition imageFile progressSubject",     \
    false, false, "")                                                                                                \
  X(auditHardware, "config hostId progressSubject", "config hostId progressSubject", true, false, "")

// The facade's own operations (reach SystemHook objects only).
#define ZUVO_FACADE_HOOK_KEYS(X)                                                     \
  X(getDirectorySize, "path", "path", true, true, "")                                \
  X(getSize, "path", "path", true, true, "")                                         \
  X(countFiles, "path", "path", true, true, "")                                      \
  X(getCountAndSize, "path", "path", true, true, "")                                 \
  X(copy, "src dst progressSubject", "src dst progressSubject", false, false, "")
