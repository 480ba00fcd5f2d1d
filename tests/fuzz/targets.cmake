# One line per fuzz target: its name (the program fuzz_<name> from <name>_fuzz.cpp, seeds
# in seeds/<name>/) and the project's files it tests.
qm_fuzz_target(bmp SOURCES common/Bmp.cpp)
qm_fuzz_target(number SOURCES common/ParseInt.cpp)
qm_fuzz_target(valuelist SOURCES common/ValueList.cpp)
qm_fuzz_target(profile SOURCES common/CameraProfile.cpp common/ValueList.cpp common/AtomicWrite.cpp common/ParseInt.cpp)
qm_fuzz_target(settings SOURCES quillmoor/core/SettingsFile.cpp platform/Registry.cpp common/ValueList.cpp
  common/AtomicWrite.cpp common/ParseInt.cpp
  LIBS PkgConfig::NETTLE)
qm_fuzz_target(url SOURCES quillmoor/core/MiscUtils.cpp common/ValueList.cpp common/AtomicWrite.cpp)
qm_fuzz_target(language SOURCES common/LanguageFile.cpp common/ValueList.cpp)
qm_fuzz_target(mail_header SOURCES quillmoor/remote/MailText.cpp common/ValueList.cpp)
qm_fuzz_target(remote_command SOURCES quillmoor/remote/CommandProcessor.cpp common/ParseInt.cpp)
qm_fuzz_target(http_request SOURCES quillmoor/remote/HttpRequest.cpp quillmoor/core/MiscUtils.cpp common/ValueList.cpp
  common/AtomicWrite.cpp)
qm_fuzz_target(live_view_request SOURCES platform/capture/LiveViewRequest.cpp)
qm_fuzz_target(mjpeg SOURCES quillmoor/channels/MjpegParser.cpp quillmoor/channels/JpegDecode.cpp
  platform/capture/FrameImages.cpp platform/capture/FFmpegUtil.cpp platform/capture/YuvConvert.cpp common/Bmp.cpp
  common/AtomicWrite.cpp
  platform/VectorState.cpp
  LIBS Qt6::Gui JPEG::JPEG PkgConfig::FFMPEG)
qm_fuzz_target(page_reader SOURCES common/DbPageScan.cpp common/EventDb.cpp common/OwnerOnly.cpp LIBS SQLite::SQLite3)
