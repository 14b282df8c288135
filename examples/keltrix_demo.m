1;  % a script with local functions
% Unwraps a wrapped-phase map made from a known smooth surface with noise,
% prints how far the result is from the surface, in turns of 2*pi, and writes
% a picture of the wrapped and the unwrapped map side by side. Needs no
% display: the picture is drawn pixel by pixel and written with imwrite.
%
%   octave-cli --eval "addpath('build/main/octave'); addpath('examples'); keltrix_demo"

function glyphs = font5x7()
  % A 5 x 7 bitmap font for the labels, one row of five bits per entry.
  g = containers.Map();
  g('0') = {'01110','10001','10011','10101','11001','10001','01110'};
  g('1') = {'00100','01100','00100','00100','00100','00100','01110'};
  g('2') = {'01110','10001','00001','00010','00100','01000','11111'};
  g('3') = {'11111','00010','00100','00010','00001','10001','01110'};
  g('4') = {'00010','00110','01010','10010','11111','00010','00010'};
  g('5') = {'11111','10000','11110','00001','00001','10001','01110'};
  g('6') = {'00110','01000','10000','11110','10001','10001','01110'};
  g('7') = {'11111','00001','00010','00100','01000','01000','01000'};
  g('8') = {'01110','10001','10001','01110','10001','10001','01110'};
  g('9') = {'01110','10001','10001','01111','00001','00010','01100'};
  g('-') = {'00000','00000','00000','11111','00000','00000','00000'};
  g('.') = {'00000','00000','00000','00000','00000','01100','01100'};
  g(' ') = {'00000','00000','00000','00000','00000','00000','00000'};
  g('a') = {'00000','00000','01110','00001','01111','10001','01111'};
  g('d') = {'00001','00001','01101','10011','10001','10001','01111'};
  g('e') = {'00000','00000','01110','10001','11111','10000','01110'};
  g('n') = {'00000','00000','10110','11001','10001','10001','10001'};
  g('p') = {'00000','00000','11110','10001','11110','10000','10000'};
  g('r') = {'00000','00000','10110','11001','10000','10000','10000'};
  g('u') = {'00000','00000','10001','10001','10001','10011','01101'};
  g('w') = {'00000','00000','10001','10001','10101','10101','01010'};
  glyphs = g;
end

function img = draw_text(img, text, top, left, scale, glyphs)
  % Writes text in black into the RGB image, its top-left corner at (top, left).
  x = left;
  for ch = text
    rowbits = glyphs(ch);
    bits = vertcat(rowbits{:}) == '1';
    bits = logical(kron(bits, ones(scale)));
    [h, w] = size(bits);
    r = top:top + h - 1;
    c = x:x + w - 1;
    if r(end) <= size(img, 1) && c(end) <= size(img, 2)
      for k = 1:3
        plane = img(r, c, k);
        plane(bits) = 0;
        img(r, c, k) = plane;
      end
    end
    x = x + w + scale;
  end
end

function rgb = colour(values, cmap, lo, hi)
  % Maps values to colours; NaN becomes a neutral grey.
  n = rows(cmap);
  idx = round((values - lo) / max(hi - lo, eps) * (n - 1)) + 1;
  idx = min(max(idx, 1), n);
  bad = ~isfinite(values);
  idx(bad) = 1;
  rgb = reshape(cmap(idx(:), :), [size(values), 3]);
  for k = 1:3
    plane = rgb(:, :, k);
    plane(bad) = 0.6;
    rgb(:, :, k) = plane;
  end
end

function img = panel(values, cmap, title, glyphs)
  % One map with its title above and its colour scale, labelled in radians,
  % on the right.
  finite = values(isfinite(values));
  lo = double(min(finite));
  hi = double(max(finite));
  [h, w] = size(values);
  scale = 2;
  margin = 40;
  bar = 24;
  label_w = 7 * 6 * scale + 10;
  img = ones(h + 2 * margin, w + bar + label_w + 40, 3);
  img(margin + (1:h), 10 + (1:w), :) = colour(double(values), cmap, lo, hi);
  ramp = linspace(hi, lo, h)';
  x0 = 10 + w + 16;
  img(margin + (1:h), x0 + (1:bar), :) = colour(repmat(ramp, 1, bar), cmap, lo, hi);
  img = draw_text(img, title, 12, 10, scale, glyphs);
  labels = {sprintf('%.2f', hi), sprintf('%.2f', (hi + lo) / 2), sprintf('%.2f', lo)};
  ys = [margin + 1, margin + round(h / 2) - 7, margin + h - 14];
  for i = 1:3
    img = draw_text(img, labels{i}, ys(i), x0 + bar + 6, scale, glyphs);
  end
  img = draw_text(img, 'rad', margin + h + 8, x0 + bar + 6, scale, glyphs);
end

function keltrix_demo_main(picture)
  M = 384;
  N = 512;
  [x, y] = meshgrid(linspace(-3, 3, N), linspace(-3, 3, M));
  % A smooth surface of some 80 radians' relief.
  surface = 9 * peaks(x, y) + 6 * x;
  randn('seed', 2026);
  noisy = surface + 0.35 * randn(M, N);
  wrapped = single(angle(exp(1i * noisy)));

  tic;
  unwrapped = keltrix(wrapped);
  seconds = toc;

  % The result is the surface up to one whole shift of 2*pi.
  turns = (double(unwrapped) - surface) / (2 * pi);
  shift = round(median(turns(:)));
  off = abs(turns - shift);
  printf('keltrix unwrapped a %d x %d map in %.3f s\n', M, N, seconds);
  printf('distance from the surface: %d of %d pixels off by a turn or more, ', ...
         nnz(off > 0.5), numel(off));
  printf('largest deviation %.3f turns, median %.3f turns (whole shift %+d turns)\n', ...
         max(off(:)), median(off(:)), shift);

  glyphs = font5x7();
  left = panel(wrapped, hsv(256), 'wrapped', glyphs);
  right = panel(unwrapped, viridis(256), 'unwrapped', glyphs);
  img = [left, right];
  imwrite(uint8(round(255 * img)), picture);
  printf('picture written to %s\n', picture);
end

args = argv();
if exist('keltrix_demo_picture', 'var')
  picture = keltrix_demo_picture;
elseif numel(args) >= 1 && ~strncmp(args{end}, '-', 1) && ~isempty(strfind(args{end}, '.png'))
  picture = args{end};
else
  picture = 'keltrix_demo.png';
end
keltrix_demo_main(picture);
