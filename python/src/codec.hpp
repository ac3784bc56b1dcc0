// Conversions of the codec's records for other binding files (the Zenoh data plane, the probe).
// Every function here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "vorn/codec.hpp"

namespace vorn::py {

// An EncodedSharedMemoryEnvelope (or anything with `metadata` bytes and a MediaBuffer `buffer`).
vorn::codec::EncodedSharedMemoryEnvelope envelope_from_python(pybind11::handle envelope);
// A new EncodedSharedMemoryEnvelope; its buffer is the Python MediaBuffer of the engine buffer.
pybind11::object envelope_to_python(const vorn::codec::EncodedSharedMemoryEnvelope& envelope);

// The Python error that the wire form gives a value the engine holds as foreign (an ImageValue whose
// width is a float, an integer beyond 64 bits, an object of no value type); None when `value` holds
// no Python object. Used by the error translation.
pybind11::object codec_refusal(const vorn::ForeignValue& value);

}  // namespace vorn::py
