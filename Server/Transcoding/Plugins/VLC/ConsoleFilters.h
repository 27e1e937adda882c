// Keeps VLC's and its FFmpeg modules' noise out of the program's standard error: line filters for
// the engine's standard-error capture, run on the capture's thread only.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace VLC {

// One registration of the encoder filter each; registered by the plug-in and by each encoder.
void registerAudioEncoderConsolePostprocessCallback();
void unregisterAudioEncoderConsolePostprocessCallback();

// The general filter, registered once by the plug-in.
void registerConsolePostprocessCallback();

// The filters themselves, each emptying a line it suppresses.
namespace AudioEncoderConsole {
void postProcessConsoleLine(Foundation::String& line);
} // namespace AudioEncoderConsole

namespace GeneralConsole {
void postProcessConsoleLine(Foundation::String& line);
} // namespace GeneralConsole

} // namespace VLC
} // namespace Vantrell
