"""What ``kiv.advise`` is made of: candidates, samples, measurements and views.

``rows``: a measured candidate and the ranking of a table of them; ``advice``: the
ranked table and its pick (``Advice``), what an advice returns; ``common``: the
scratch folder, the guard against Ctrl-C and cancels, the source and the check of
given candidates; ``raster`` and ``vector``: candidates built from the installed
drivers' option tables and measured on a sample of the source (``raster_run`` runs
the raster's stages); ``view``: the text table, the HTML table and the plot.
"""
