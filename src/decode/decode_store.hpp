#pragma once

// Placeholder until the decode store lands: the frames decoded by "decode_frame" waiting for
// "take_decoded_frame".
class DecodeStore {};
