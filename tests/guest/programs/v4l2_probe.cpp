// Lists the formats of /dev/video0 with plain ioctls: proves that the guest
// boots, loads a driver and runs a program of the project against it.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "/dev/video0";
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        return 2;
    }
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
        std::perror("VIDIOC_QUERYCAP");
        close(fd);
        return 3;
    }
    std::printf("card \"%s\" driver \"%s\"\n", reinterpret_cast<const char*>(cap.card),
                reinterpret_cast<const char*>(cap.driver));
    int count = 0;
    for (v4l2_fmtdesc desc{.index = 0, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
         ioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index, ++count) {
        std::printf("format %u %.4s \"%s\"\n", desc.index,
                    reinterpret_cast<const char*>(&desc.pixelformat),
                    reinterpret_cast<const char*>(desc.description));
    }
    close(fd);
    return count > 0 ? 0 : 4;
}
