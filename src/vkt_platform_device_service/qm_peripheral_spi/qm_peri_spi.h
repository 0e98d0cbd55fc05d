#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace RURaDizo {
namespace NSQmTools {

class QmPeriSPI {
public:
    virtual ~QmPeriSPI() = default;
    // One full-duplex transfer: sends the buffer and receives into it.
    virtual bool read(uint8_t* buffer, std::size_t length) = 0;
    // One write of the whole buffer.
    virtual bool write(const uint8_t* data, std::size_t length) = 0;
};

// An spidev device. No lock of its own: every caller's transfer is a single
// system call, which the kernel keeps whole.
class QmPeriSysSPI : public QmPeriSPI {
public:
    QmPeriSysSPI(const std::string& path, uint32_t speedHz, bool showInfo = false, uint8_t bitsPerWord = 8,
                 uint32_t mode = 0, bool lsbFirst = false);
    ~QmPeriSysSPI() override;
    QmPeriSysSPI(const QmPeriSysSPI&) = delete;
    QmPeriSysSPI& operator=(const QmPeriSysSPI&) = delete;

    void init();
    void show_spi_info();
    bool read(uint8_t* buffer, std::size_t length) override;
    bool write(const uint8_t* data, std::size_t length) override;

private:
    std::string path_;  // the board path, as logged
    uint32_t speedHz_;
    bool showInfo_;
    uint8_t bitsPerWord_;
    uint32_t mode_;
    bool lsbFirst_;
    int fd_ = -1;
};

}  // namespace NSQmTools
}  // namespace RURaDizo
