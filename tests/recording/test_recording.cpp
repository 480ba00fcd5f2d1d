#include "RecordingTestSupport.h"
