"""What ``kiv.advise`` is made of: candidates, samples, measurements and views.

``rows``: a measured candidate and the ranking of a table of them; ``common``: the
scratch folder, the guard against Ctrl-C and cancels, and the source; ``raster`` and
``vector``: candidates built from the installed drivers' option tables and measured
on a sample of the source; ``view``: the text table, the HTML table and the plot.
"""
