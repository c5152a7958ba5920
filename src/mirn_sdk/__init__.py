"""mirn_sdk: the kit for the processing nodes of a Node-RED video-analytics pipeline."""

__version__ = "0.1.0"
