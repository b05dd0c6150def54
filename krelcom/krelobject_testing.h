// What only tests reach in the encoder object: its stream's engine context.
#pragma once

#include "krelcom/krelobject.h"

namespace krelcom {

struct KrelObjectTesting {
    // The object's stream context (null before Initialize); writable, so
    // that a test can break an invariant of the stream.
    static krel::StreamContext* context(KrelObject* object) { return object->context_; }
};

}  // namespace krelcom
