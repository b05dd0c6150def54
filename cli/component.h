// The encoder object the command line encodes through: created by the
// component's class factory (linked in), held through its three interfaces.
#pragma once

#include "krelcom/krelcom.h"

namespace krel::cli {

struct Component {
    IKrelEncoder* encoder = nullptr;
    IKrelStreamInfo* info = nullptr;
    IKrelStreamDetails* details = nullptr;

    Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    // Releases every interface held: the object goes with the last.
    ~Component();
};

// A fresh encoder object in *c. S_OK, or the factory's failure
// (E_OUTOFMEMORY when memory ran out), with nothing held.
HRESULT component_create(Component* c);

}  // namespace krel::cli
