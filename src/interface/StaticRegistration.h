#pragma once

namespace vendor::tavro::hardware::camera::camResource::V1_6 {

// The library's load-time initialiser and unload-time finaliser. The loader
// runs them; they have external linkage only so that tests can run them again.
//
// static_constructor enters the stub constructor into the platform's stub
// constructor map and then the passthrough constructor into its passthrough
// constructor map, both under IHwCameraResourceService::descriptor; an entry
// already there is replaced, never duplicated. static_destructor removes the
// entry under that key from the stub map and then from the passthrough map,
// whatever it holds; a map without one is left unchanged. Each step holds only
// the mutex of the map it changes. Any thread.
void static_constructor();
void static_destructor();

}  // namespace vendor::tavro::hardware::camera::camResource::V1_6
