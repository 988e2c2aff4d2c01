"""Video columns: videos written as they are, committed, reopened and read
back as lazy arrays of frames, decoded through the `morvframe` module; and
the frame extractor's handling of what that module answers."""
import os
import pathlib
import random
import subprocess
import sys
import threading
import time
import types
import uuid

import numpy as np
import pytest

import _morvenic
import morvframe

BUILD_DIR = pathlib.Path(_morvenic.__file__).resolve().parent


def sample_video(frames, width=64, height=48):
    """An mp4 made by the build's sample tool with FFmpeg's mpeg4 encoder."""
    done = subprocess.run([str(BUILD_DIR / "morvenic_sample_video"), str(frames), str(width), str(height)],
                          capture_output=True, timeout=60, check=True)
    return done.stdout


def left_colour(k):
    """The colour the sample tool paints the left half of frame k with."""
    return np.array([32 + (k * 40) % 192, 200 - (k * 24) % 160, 64 + (k * 56) % 160])


def right_colour(k):
    return 255 - left_colour(k)


def assert_frame(frame, k):
    assert frame.dtype == np.uint8
    height, width, channels = frame.shape
    assert channels == 3
    for (y, x), expected in [((height // 2, width // 4), left_colour(k)),
                             ((height // 2, 3 * width // 4), right_colour(k)),
                             ((0, 0), left_colour(k))]:
        assert np.abs(frame[y, x].astype(int) - expected).max() <= 12, (k, y, x, frame[y, x], expected)


@pytest.fixture(params=["local", "memory"])
def video_dataset(request, tmp_path):
    """A committed dataset with a video column of two videos (10 and 6 frames,
    the second smaller), reopened; and its URL."""
    url = str(tmp_path / "ds") if request.param == "local" else f"mem://video-{uuid.uuid4().hex}"
    ds = _morvenic.create(url)
    ds.add_column("video", _morvenic.types.Video())
    ds.append({"video": [sample_video(10), sample_video(6, 32, 32)]})
    ds.commit("two videos")
    return _morvenic.open(url), url


def test_a_committed_video_reads_back_frame_by_frame(video_dataset):
    ds, url = video_dataset
    for opened in (ds, _morvenic.open_read_only(url)):
        assert len(opened) == 2
        first = opened["video"][0]
        assert isinstance(first, _morvenic.Array)
        assert first.shape == (10, 48, 64, 3)
        assert first.dtype == np.uint8
        for k in range(10):
            assert_frame(first[k], k)
        second = opened[1]["video"]
        assert second.shape == (6, 32, 32, 3)
        assert_frame(second[5], 5)


@pytest.mark.parametrize("index, frames", [
    (slice(1, 8, 3), [1, 4, 7]),
    (slice(0, 3), [0, 1, 2]),
    (slice(None, None, -4), [9, 5, 1]),
    ([9, 0, 9], [9, 0, 9]),
    (slice(7, None), [7, 8, 9]),
])
def test_frame_ranges_and_steps_are_decoded_in_order(video_dataset, index, frames):
    ds, _ = video_dataset
    got = ds["video"][0][index]
    assert isinstance(got, np.ndarray)
    assert got.shape == (len(frames), 48, 64, 3)
    for frame, k in zip(got, frames):
        assert_frame(frame, k)


def test_rows_of_a_video_column_are_arrays_of_their_own(video_dataset):
    ds, _ = video_dataset
    both = ds["video"][0:2]
    assert [v.shape for v in both] == [(10, 48, 64, 3), (6, 32, 32, 3)]
    assert [v.shape for v in ds["video"][[1, 0]]] == [(6, 32, 32, 3), (10, 48, 64, 3)]
    later = ds["video"].get_async(slice(0, 2)).result()
    assert [v.shape for v in later] == [(10, 48, 64, 3), (6, 32, 32, 3)]
    assert_frame(later[1][2], 2)
    assert_frame(ds["video"][0].get_async(4).result(), 4)


def test_frames_are_read_from_many_threads_at_once(video_dataset):
    ds, _ = video_dataset
    video = ds["video"][0]
    errors = []
    start = threading.Barrier(6)

    def reader(t):
        start.wait()
        try:
            for r in range(5):
                k = (t + 3 * r) % 10
                assert_frame(video[k], k)
                pair = ds["video"][0][[k, (k + 1) % 10]]
                assert_frame(pair[1], (k + 1) % 10)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))

    threads = [threading.Thread(target=reader, args=(t,)) for t in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive()
    assert errors == []


def test_the_decoding_module_reads_local_files(tmp_path):
    path = tmp_path / "v.mp4"
    path.write_bytes(sample_video(5, 32, 16))
    info = morvframe.get_info(str(path))
    assert {k: info[k] for k in ("num_frames", "height", "width", "num_channels")} == \
        {"num_frames": 5, "height": 16, "width": 32, "num_channels": 3}
    assert info["fps"] == pytest.approx(10.0)
    assert info["time_base_den"] > 0
    frames = morvframe.extract_frames("file://" + str(path), [4, 0])
    assert frames.shape == (2, 16, 32, 3)
    assert_frame(frames[0], 4)
    assert_frame(frames[1], 0)
    with pytest.raises(IndexError, match="Frame index 5 is out of range for a video of 5 frames"):
        morvframe.extract_frames(str(path), [5])
    garbage = tmp_path / "garbage.mp4"
    garbage.write_bytes(b"\x00" * 2048)
    for location, message in [(str(garbage), "Invalid video"), ("s3://bucket/v.mp4", "only local files"),
                              (str(tmp_path / "missing.mp4"), "for mmap")]:
        with pytest.raises(RuntimeError, match=message):
            morvframe.get_info(location)


def test_a_video_cut_and_written_back_while_it_is_decoded_never_gives_wrong_frames(tmp_path):
    """Decodes race with a thread that cuts the file and writes the lost bytes
    back: the process lives, and frames handed out are the frames encoded,
    unless a restore ran during the call (the zeros a cut page held are the
    file's bytes again by the time the call looks). Restores are counted as
    they start and as they end."""
    video = sample_video(60)
    path = tmp_path / "v.mp4"
    path.write_bytes(video)
    counts = {"started": 0, "ended": 0}
    stop = threading.Event()

    def cut_and_restore():
        rng = random.Random(5)
        fd = os.open(path, os.O_WRONLY)
        try:
            while not stop.is_set():
                cut = rng.randrange(len(video))
                os.ftruncate(fd, cut)
                time.sleep(0.0005)
                counts["started"] += 1
                os.pwrite(fd, video[cut:], cut)
                counts["ended"] += 1
                time.sleep(rng.uniform(0.001, 0.01))
        finally:
            os.close(fd)

    cutter = threading.Thread(target=cut_and_restore)
    cutter.start()
    decoded, failures = 0, []
    try:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            ended_before = counts["ended"]
            try:
                frames = morvframe.extract_frames(str(path), [59, 0, 30])
            except RuntimeError as error:
                failures.append(str(error))
                continue
            if counts["started"] > ended_before:
                continue
            decoded += 1
            for frame, k in zip(frames, [59, 0, 30]):
                assert_frame(frame, k)
    finally:
        stop.set()
        cutter.join()
    assert decoded > 0
    assert any("changed while it was mapped" in message for message in failures), failures[:5]


class fake_decoder(types.ModuleType):
    """A stand-in `morvframe` that answers as told and records its calls."""

    def __init__(self, info, frames=None):
        super().__init__("morvframe")
        self.info = info
        self.frames = frames
        self.requests = []

    def get_info(self, location):
        assert isinstance(location, str)
        return self.info() if callable(self.info) else self.info

    def extract_frames(self, location, indices):
        assert isinstance(location, str)
        self.requests.append(list(indices))
        if isinstance(self.frames, Exception):
            raise self.frames
        return self.frames


@pytest.fixture
def one_video_column(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"))
    ds.add_column("video", _morvenic.types.Video())
    ds.append({"video": [sample_video(3)]})
    ds.commit("one video")
    return ds


def test_the_extractor_reads_the_information_as_numbers(one_video_column, monkeypatch):
    fake = fake_decoder({"num_frames": 10.9, "height": 2, "width": 3.0, "num_channels": True, b"duration": 7},
                        frames=[[[[1], [2], [3]], [[4], [5], [6]]]] * 2)
    monkeypatch.setitem(sys.modules, "morvframe", fake)
    video = one_video_column["video"][0]
    # Truncated toward zero; a missing "fps" reads as 0.
    assert video.shape == (10, 2, 3, 1)
    got = video[2:8:3]
    assert fake.requests == [[2, 5]]
    assert got.shape == (2, 2, 3, 1)
    assert got.dtype == np.asarray(fake.frames).dtype
    assert got[1, 1, 2, 0] == 6


@pytest.mark.parametrize("info, frames, error, message", [
    (None, None, RuntimeError, "Unable to cast Python instance of type "),
    ({"num_frames": "many"}, None, RuntimeError, "Unable to cast Python instance of type "),
    ({"num_frames": 2, "height": 1, "width": 1, "num_channels": 1}, ValueError("decoder broke"), ValueError,
     "decoder broke"),
])
def test_the_extractor_passes_failures_of_the_module_on(one_video_column, monkeypatch, info, frames, error, message):
    fake = fake_decoder(info, frames)
    monkeypatch.setitem(sys.modules, "morvframe", fake)
    with pytest.raises(error, match=message):
        video = one_video_column["video"][0]
        video[1]
    # The interpreter lock was given back: other threads still run Python.
    finished = []
    thread = threading.Thread(target=lambda: finished.append(True))
    thread.start()
    thread.join(timeout=30)
    assert finished == [True]
