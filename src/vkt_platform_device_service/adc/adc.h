#pragma once

namespace RURaDizo {
namespace NSQmTools {

// The raw value of IIO ADC channel `channel` of iio:device0; 0 when it cannot
// be read.
unsigned getAdc(int channel);

}  // namespace NSQmTools
}  // namespace RURaDizo
