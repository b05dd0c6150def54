// The C functions the web package calls (see krel_web.cpp). A handle is one
// encoder object with its stream; results are the object's HRESULTs.
#pragma once

#include <cstdint>

extern "C" {
void* krel_web_create(void);
void krel_web_release(void* handle);
int32_t krel_web_set_parameter(void* handle, uint32_t id, int32_t value);
int32_t krel_web_get_parameter(void* handle, uint32_t id, int32_t* value);
int32_t krel_web_initialize(void* handle);
// right may be null for one channel (left is then passed for both).
int32_t krel_web_encode_i16(void* handle, const int16_t* left, const int16_t* right,
                            int32_t nsamples, uint8_t* out, int32_t outsize, int32_t* count);
int32_t krel_web_encode_f32(void* handle, const float* left, const float* right, int32_t nsamples,
                            uint8_t* out, int32_t outsize, int32_t* count);
int32_t krel_web_finish(void* handle, uint8_t* out, int32_t outsize, int32_t* count);
int32_t krel_web_info_frame(void* handle, uint8_t* out, int32_t outsize, int32_t* count);
// facts4: frames, bytes, delay, padding.
int32_t krel_web_stream_facts(void* handle, int32_t* facts4);
// The parameter list, by index in list order.
uint32_t krel_web_parameter_count(void);
uint32_t krel_web_parameter_id(uint32_t index);
const char* krel_web_parameter_name(uint32_t index);
const char* krel_web_parameter_meaning(uint32_t index);
int32_t krel_web_parameter_default(uint32_t index);
const char* krel_web_result_text(int32_t hr);
// Tests only: the next count engine allocations succeed, later ones fail;
// negative: none fails.
void krel_web_fail_allocations_after(int32_t count);
}
