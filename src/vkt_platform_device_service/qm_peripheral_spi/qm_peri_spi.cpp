/*
 * Opens an spidev device once, at construction, and applies its mode, speed, word size and bit
 * order through ioctl calls. write sends a buffer with one plain write; read makes one full-duplex
 * SPI_IOC_MESSAGE transfer whose received bytes replace the bytes just sent. A device that could
 * not be opened stays closed, and every later transfer then logs the path and returns false. The
 * descriptor is closed by the destructor.
 */
#include "qm_peripheral_spi/qm_peri_spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Util/logger.h"
#include "platform/board_path.h"

namespace RURaDizo {
namespace NSQmTools {

QmPeriSysSPI::QmPeriSysSPI(const std::string& path, uint32_t speedHz, bool showInfo, uint8_t bitsPerWord,
                           uint32_t mode, bool lsbFirst)
    : path_(path), speedHz_(speedHz), showInfo_(showInfo), bitsPerWord_(bitsPerWord), mode_(mode),
      lsbFirst_(lsbFirst) {
    // The device is opened and configured here, so an object that exists is already as ready as it
    // will get.
    init();
}

QmPeriSysSPI::~QmPeriSysSPI() {
    if (fd_ >= 0) ::close(fd_);
}

void QmPeriSysSPI::init() {
    // Once a descriptor is held, a second call keeps it and changes no settings.
    if (fd_ >= 0) return;
    fd_ = ::open(platform::boardPath(path_).c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;  // every later transfer logs the closed device
    // The info is read before the settings below, so it logs the device as it was found, not as
    // this object sets it.
    if (showInfo_) show_spi_info();
    uint32_t mode = mode_;
    // The first setting that fails logs and ends init, so the later ones are not applied; the
    // descriptor stays open, and transfers still go ahead with whatever the driver holds.
    if (::ioctl(fd_, SPI_IOC_WR_MODE32, &mode) < 0) {
        PrintE("SPI set mode %d failed\n", mode_);
        return;
    }
    uint32_t speed = speedHz_;
    if (::ioctl(fd_, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
        PrintE("SPI set speed %d hz failed\n", speedHz_);
        return;
    }
    uint8_t bits = bitsPerWord_;
    if (::ioctl(fd_, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) {
        PrintE("SPI set %d bits per word failed\n", bitsPerWord_);
        return;
    }
    uint8_t lsb = lsbFirst_ ? 1 : 0;
    // The bit order is the last setting, so its failure is only logged.
    if (::ioctl(fd_, SPI_IOC_WR_LSB_FIRST, &lsb) < 0) {
        PrintE("SPI lsb_first %d failed\n", lsb);
    }
}

void QmPeriSysSPI::show_spi_info() {
    uint32_t mode = 0;
    uint32_t speed = 0;
    uint8_t bits = 0;
    uint8_t lsb = 0;
    // Any failed query ends the method without the summary line.
    if (::ioctl(fd_, SPI_IOC_RD_MODE32, &mode) < 0) {
        PrintE("SPI get mode failed\n");
        return;
    }
    if (::ioctl(fd_, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0) {
        PrintE("SPI get speed failed\n");
        return;
    }
    if (::ioctl(fd_, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0) {
        PrintE("SPI get bits per word failed\n");
        return;
    }
    if (::ioctl(fd_, SPI_IOC_RD_LSB_FIRST, &lsb) < 0) {
        PrintE("SPI get lsb_first failed\n");
        return;
    }
    PrintW("%s: spi mode 0x%x, %d bits per word, %d Hz (%s first)\n", path_.c_str(), mode, bits, speed,
           lsb ? "lsb" : "msb");
}

bool QmPeriSysSPI::write(const uint8_t* data, std::size_t length) {
    if (fd_ < 0) {
        PrintW("%s open failed!", path_.c_str());
        return false;
    }
    ssize_t n = ::write(fd_, data, length);
    // A short write counts as a failure; the rest of the buffer is not sent again.
    if (n != static_cast<ssize_t>(length)) {
        PrintE("%s write data failed", path_.c_str());
        return false;
    }
    return true;
}

bool QmPeriSysSPI::read(uint8_t* buffer, std::size_t length) {
    if (fd_ < 0) {
        PrintW("%s open failed!", path_.c_str());
        return false;
    }
    // Zero-initialised, so every field not set below is 0 in the request.
    struct spi_ioc_transfer transfer {};
    // Transmit and receive share the caller's buffer: its bytes go out and are overwritten by the
    // bytes clocked in.
    transfer.tx_buf = reinterpret_cast<uintptr_t>(buffer);
    transfer.rx_buf = reinterpret_cast<uintptr_t>(buffer);
    // The length is narrowed to the 32-bit field of the request.
    transfer.len = static_cast<uint32_t>(length);
    if (::ioctl(fd_, SPI_IOC_MESSAGE(1), &transfer) < 0) {
        PrintE("Error read SPI data\n");
        return false;
    }
    return true;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
