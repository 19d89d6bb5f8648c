/*
 * Sends one container through a sink as a begin, write, end sequence, skipping the write when the
 * payload is empty.
 */
#include "simcam/Sink.h"

namespace simcam {

void sendContainer(ContainerSink& sink, const Container& container) {
    sink.begin(container.header());
    if (!container.payload.empty()) sink.write(container.payload);
    sink.end();
}

} // namespace simcam
