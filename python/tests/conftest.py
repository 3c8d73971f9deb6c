import pytest

import lirex


@pytest.fixture
def library():
    with lirex.Library() as lib:
        yield lib


@pytest.fixture
def device(library):
    with library.open_virtual() as dev:
        yield dev
